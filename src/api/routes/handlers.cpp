// The handlers that exist, by table row.
#include "api/routes/apps.hpp"
#include "api/routes/boot.hpp"
#include "api/routes/client_stream_stats.hpp"
#include "api/routes/create_simulator.hpp"
#include "api/routes/health.hpp"
#include "api/routes/live_stream.hpp"
#include "api/routes/pair.hpp"
#include "api/routes/pasteboard.hpp"
#include "api/routes/router.hpp"
#include "api/routes/shutdown_erase.hpp"
#include "api/routes/simulators.hpp"
#include "api/routes/stream_quality.hpp"
#include "api/routes/webrtc_offer.hpp"

namespace kelmora::api::routes {

// Each row ties an HTTP method and a path pattern to its handler, and the table is built anew at
// each call. A `{udid}` segment is a path parameter that a handler can read by that name from the
// request.
std::vector<RouteBinding> route_bindings() {
  // A path may occur twice if the methods differ: GET on `/api/simulators` lists and POST creates.
  // Two paths may also share a handler, as `control` and `input` do. No row ends at `{udid}`
  // itself, so `create-options` cannot be taken for a udid here; a GET row for the bare
  // `/api/simulators/{udid}` would overlap with it.
  return {
      {"POST", "/api/pair", pair_browser},
      {"GET", "/api/health", health},
      {"GET", "/api/stream-quality", stream_quality},
      {"POST", "/api/stream-quality", set_stream_quality},
      {"GET", "/api/client-stream-stats", client_stream_stats},
      {"POST", "/api/client-stream-stats", record_client_stream_stats},
      {"GET", "/api/simulators", list_simulators},
      {"GET", "/api/simulators/{udid}/state", simulator_state},
      {"POST", "/api/simulators/{udid}/shutdown", shutdown_simulator},
      {"POST", "/api/simulators/{udid}/erase", erase_simulator},
      {"POST", "/api/simulators/{udid}/webrtc/offer", webrtc_offer},
      {"POST", "/api/simulators/{udid}/refresh", refresh_stream},
      {"GET", "/api/simulators/{udid}/control", control_socket},
      {"GET", "/api/simulators/{udid}/input", control_socket},
      {"GET", "/api/simulators/{udid}/h264", removed_h264_stream},
      {"POST", "/api/simulators/{udid}/install", install_app},
      {"POST", "/api/simulators/{udid}/install-upload", upload_install_app},
      {"POST", "/api/simulators/{udid}/uninstall", uninstall_app},
      {"GET", "/api/simulators/{udid}/pasteboard", get_pasteboard},
      {"POST", "/api/simulators/{udid}/pasteboard", set_pasteboard},
      {"POST", "/api/simulators/{udid}/boot", boot_simulator},
      {"POST", "/api/simulators", create_simulator},
      {"GET", "/api/simulators/create-options", simulator_create_options},
  };
}

}  // namespace kelmora::api::routes
