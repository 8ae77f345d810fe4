#include "api/router/route_table.hpp"

#include "api/routes/accessibility_point.hpp"
#include "api/routes/accessibility_tree.hpp"
#include "api/routes/apps.hpp"
#include "api/routes/boot.hpp"
#include "api/routes/chrome_devtools_ui.hpp"
#include "api/routes/client_stream_stats.hpp"
#include "api/routes/create_simulator.hpp"
#include "api/routes/device_chrome.hpp"
#include "api/routes/devtools_socket.hpp"
#include "api/routes/devtools_targets.hpp"
#include "api/routes/health.hpp"
#include "api/routes/inspector_agent_routes.hpp"
#include "api/routes/inspector_request.hpp"
#include "api/routes/live_stream.hpp"
#include "api/routes/metrics.hpp"
#include "api/routes/logs.hpp"
#include "api/routes/metro_proxy.hpp"
#include "api/routes/pair.hpp"
#include "api/routes/capture.hpp"
#include "api/routes/camera.hpp"
#include "api/routes/pasteboard.hpp"
#include "api/routes/performance.hpp"
#include "api/routes/shutdown_erase.hpp"
#include "api/routes/simulator_action.hpp"
#include "api/routes/simulators.hpp"
#include "api/routes/stream_quality.hpp"
#include "api/routes/webkit_inspector_ui.hpp"
#include "api/routes/webkit_socket.hpp"
#include "api/routes/webkit_targets.hpp"
#include "api/routes/webrtc_offer.hpp"

namespace kelmora::api::routes {

// Every route with a `{udid}` needs its device listed; those that drive the device need it booted
// too (some only on the platform where they read a running device). The in-app inspector route
// refuses a method it does not forward before it looks its device up. The inspector proxy routes
// find their sockets by the id alone and answer any id.
const std::array<RouteRow, 62> kRouteTable = {{
    {1, "POST", "/api/pair", "service core: pairing", pair_browser, kDefaultBodyLimit, kTokenFreeBodyDeadline},
    {2, "GET", "/api/health", "service core: health", health},
    {3, "GET", "/api/metrics", "metrics", metrics},
    {4, "GET", "/api/stream-quality", "live stream", stream_quality},
    {5, "POST", "/api/stream-quality", "live stream", set_stream_quality},
    {6, "GET", "/api/client-stream-stats", "live stream", client_stream_stats},
    {7, "POST", "/api/client-stream-stats", "live stream", record_client_stream_stats},
    {8, "GET", "/api/inspector/connect", "in-app inspectors", native_inspector_connect, kDefaultBodyLimit, kTokenFreeBodyDeadline},
    {9, "GET", "/api/inspector/poll", "in-app inspectors", inspector_poll, kDefaultBodyLimit, kTokenFreeBodyDeadline},
    {10, "POST", "/api/inspector/request", "in-app inspectors", inspector_direct_request},
    {11, "POST", "/api/inspector/response", "in-app inspectors", inspector_response, kDefaultBodyLimit, kTokenFreeBodyDeadline},
    {12, "GET", "/chrome-devtools-ui", "inspector proxies", chrome_devtools_ui_redirect},
    {13, "GET", "/chrome-devtools-ui/{*path}", "inspector proxies", chrome_devtools_ui_file},
    {14, "ANY", "/api/metro/{port}", "inspector proxies", metro_proxy_root},
    {15, "ANY", "/api/metro/{port}/{*path}", "inspector proxies", metro_proxy_asset},
    {16, "ANY", "/api/metro-frontend/{port}/{*path}", "inspector proxies", metro_proxy_asset},
    {17, "GET", "/webkit-inspector-ui", "inspector proxies", webkit_inspector_ui_redirect},
    {18, "GET", "/webkit-inspector-ui/{*path}", "inspector proxies", webkit_inspector_ui_file},
    {19, "GET", "/api/simulators", "simulator management", list_simulators},
    {20, "POST", "/api/simulators", "simulator management", create_simulator},
    {21, "GET", "/api/simulators/create-options", "simulator management", simulator_create_options},
    {22, "GET", "/api/camera/webcams", "camera", camera_webcams},
    {23, "GET", "/api/simulators/{udid}/state", "simulator management", simulator_state},
    needs(DeviceNeed::BootedIos, {24, "GET", "/api/simulators/{udid}/processes", "performance", simulator_processes}),
    needs(DeviceNeed::BootedIos, {25, "GET", "/api/simulators/{udid}/performance", "performance",
          simulator_performance}),
    needs(DeviceNeed::BootedIos, {26, "GET", "/api/simulators/{udid}/processes/{pid}/performance", "performance",
          simulator_process_performance}),
    needs(DeviceNeed::BootedIos, {27, "POST", "/api/simulators/{udid}/processes/{pid}/sample", "performance",
          sample_process_stack}),
    {28, "POST", "/api/simulators/{udid}/boot", "simulator management", boot_simulator},
    {29, "POST", "/api/simulators/{udid}/shutdown", "simulator management", shutdown_simulator},
    {30, "POST", "/api/simulators/{udid}/erase", "simulator management", erase_simulator},
    needs(DeviceNeed::Booted, {31, "POST", "/api/simulators/{udid}/install", "simulator management", install_app}),
    needs(DeviceNeed::Booted, {32, "POST", "/api/simulators/{udid}/install-upload", "simulator management",
          upload_install_app, kInstallUploadBodyLimit, std::nullopt, upload_body_sink}),
    needs(DeviceNeed::Booted, {33, "POST", "/api/simulators/{udid}/uninstall", "simulator management", uninstall_app}),
    needs(DeviceNeed::Booted, {34, "GET", "/api/simulators/{udid}/pasteboard", "simulator management", get_pasteboard}),
    needs(DeviceNeed::Booted, {35, "POST", "/api/simulators/{udid}/pasteboard", "simulator management",
          set_pasteboard}),
    needs(DeviceNeed::Booted, {36, "GET", "/api/simulators/{udid}/screenshot.png", "device chrome and capture",
          screenshot_png}),
    needs(DeviceNeed::BootedIos, {37, "POST", "/api/simulators/{udid}/screen-recording", "device chrome and capture",
          screen_recording}),
    needs(DeviceNeed::BootedIos, {38, "POST", "/api/simulators/{udid}/screen-recording/start",
          "device chrome and capture", start_screen_recording}),
    {39, "POST", "/api/simulators/{udid}/screen-recording/{recording_id}/stop", "device chrome and capture",
     stop_screen_recording},
    needs(DeviceNeed::Booted, {40, "POST", "/api/simulators/{udid}/refresh", "live stream", refresh_stream}),
    {41, "GET", "/api/simulators/{udid}/camera", "camera", camera_status},
    {42, "POST", "/api/simulators/{udid}/camera", "camera", start_camera},
    {43, "DELETE", "/api/simulators/{udid}/camera", "camera", stop_camera},
    {44, "POST", "/api/simulators/{udid}/camera/source", "camera", switch_camera_source},
    needs(DeviceNeed::Booted, {45, "POST", "/api/simulators/{udid}/action", "batch steps and flows", simulator_action}),
    {46, "GET", "/api/simulators/{udid}/control", "live stream", control_socket},
    {47, "GET", "/api/simulators/{udid}/input", "live stream", control_socket},
    {48, "GET", "/api/simulators/{udid}/h264", "live stream", removed_h264_stream},
    needs(DeviceNeed::Booted, {49, "POST", "/api/simulators/{udid}/webrtc/offer", "live stream", webrtc_offer}),
    needs(DeviceNeed::BootedAndroid, {50, "GET", "/api/simulators/{udid}/chrome-profile",
          "device chrome and capture", chrome_profile}),
    {51, "GET", "/api/simulators/{udid}/chrome.png", "device chrome and capture", chrome_png},
    {52, "GET", "/api/simulators/{udid}/chrome-button/{button}", "device chrome and capture", chrome_button_png},
    {53, "GET", "/api/simulators/{udid}/screen-mask.png", "device chrome and capture", screen_mask_png},
    needs(DeviceNeed::Booted, {54, "GET", "/api/simulators/{udid}/accessibility-tree", "accessibility",
          accessibility_tree}),
    needs(DeviceNeed::Booted, {55, "GET", "/api/simulators/{udid}/accessibility-point", "accessibility",
          accessibility_point}),
    refused_first(inspector_request_refusal, {56, "POST", "/api/simulators/{udid}/inspector/request",
                                              "in-app inspectors", inspector_request}),
    needs(DeviceNeed::Unchecked, {57, "GET", "/api/simulators/{udid}/webkit/targets", "inspector proxies",
          webkit_targets}),
    needs(DeviceNeed::Unchecked, {58, "GET", "/api/simulators/{udid}/webkit/targets/{target_id}/socket",
          "inspector proxies", webkit_target_socket}),
    needs(DeviceNeed::Unchecked, {59, "GET", "/api/simulators/{udid}/devtools/targets", "inspector proxies",
          chrome_devtools_targets}),
    needs(DeviceNeed::Unchecked, {60, "GET", "/api/simulators/{udid}/devtools/targets/{target_id}/socket",
          "inspector proxies", chrome_devtools_target_socket}),
    needs(DeviceNeed::BootedAndroid, {61, "GET", "/api/simulators/{udid}/logs", "logs", simulator_logs}),
    {62, "POST", "/api/simulators/{udid}/input-changed", "accessibility", accessibility_input_changed},
}};

}  // namespace kelmora::api::routes
