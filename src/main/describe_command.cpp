/*
 * Produces the accessibility tree of a simulator, or the element at a point, for the describe
 * command and prints it. The snapshot comes either from the running service over HTTP or from the
 * bridge inside this process. Direct mode uses only the bridge, and otherwise the service is asked
 * first, with the bridge as a fallback for the automatic source alone.
 */
#include "main/describe_command.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "accessibility/snapshot.hpp"
#include "cli_output/accessibility_text.hpp"
#include "main/in_process_native.hpp"
#include "main/service_url.hpp"
#include "service_client/http_client.hpp"

namespace kelmora {
namespace {

using accessibility::AccessibilitySource;

constexpr std::size_t kDepthCap = 80;

bool is_in_app(AccessibilitySource source) {
  // Relies on the declaration order of the enumerators: every source between these two counts as
  // in-app, so one added or moved in the enum changes the result here.
  return source >= AccessibilitySource::Tesselweaver && source <= AccessibilitySource::Uikit;
}

error::Error needs_service(AccessibilitySource source) {
  return error::Error(fmt::format(
      "The `{}` hierarchy source requires a running KelMora service. Start it with `kelmora service start --port "
      "4311`, or use --source native-ax.",
      accessibility::canonical_name(source)));
}

std::string tree_path(std::string_view udid, AccessibilitySource source, std::optional<std::size_t> max_depth,
                      bool include_hidden, bool interactive_only) {
  std::string query = fmt::format("source={}", accessibility::canonical_name(source));
  // The cap applies only to a depth that was given: 200 is sent as maxDepth=80, 12 stays 12, and
  // without one the parameter is left out, as are flags that are false.
  if (max_depth) query += fmt::format("&maxDepth={}", std::min(*max_depth, kDepthCap));
  if (include_hidden) query += "&includeHidden=true";
  if (interactive_only) query += "&interactiveOnly=true";
  return fmt::format("/api/simulators/{}/accessibility-tree?{}", cli::url_path_component(udid), query);
}

error::Result<nlohmann::json> native_snapshot(std::string_view udid, std::optional<Point> point,
                                              std::optional<std::size_t> max_depth, bool interactive_only) {
  std::optional<native::bridge::AccessibilityPoint> at;
  if (point) at = native::bridge::AccessibilityPoint{point->first, point->second};
  auto snapshot = in_process_bridge().accessibility_snapshot_with_options(udid, at, max_depth, interactive_only);
  if (!snapshot.ok()) return cli_error(snapshot.error());
  // The interactive filter is applied here to whole trees only; a point query returns what the
  // bridge gave for that point.
  if (interactive_only && !point) return accessibility::interactive_accessibility_snapshot(*snapshot);
  return std::move(*snapshot);
}

}  // namespace

error::Result<nlohmann::json> describe_ui_snapshot(std::string_view udid, std::optional<Point> point,
                                                   AccessibilitySource source, std::optional<std::size_t> max_depth,
                                                   bool include_hidden, bool interactive_only, bool direct,
                                                   std::string_view service_url) {
  if (direct) {
    // The bridge can stand in only for the automatic and native sources, so any other is refused
    // before a snapshot is taken.
    if (source != AccessibilitySource::Auto && source != AccessibilitySource::NativeAx) return needs_service(source);
    return native_snapshot(udid, point, max_depth, interactive_only);
  }
  // The point request below carries no source, depth or flags, so an in-app source could not be
  // honoured and is refused even though a service is in use.
  if (point && is_in_app(source)) return needs_service(source);
  const std::string path =
      point ? fmt::format("/api/simulators/{}/accessibility-point?x={}&y={}", cli::url_path_component(udid),
                          point->first, point->second)
            : tree_path(udid, source, max_depth, include_hidden, interactive_only);
  auto reply = cli::http_request_json(service_url, "GET", path, std::nullopt, cli::client_options_for(service_url));
  // An explicitly chosen source returns the service's error as it is. With the automatic one, any
  // failed reply leads to the bridge, whose result or error replaces it; `include_hidden` has no
  // effect on that path.
  if (reply.ok() || source != AccessibilitySource::Auto) return reply;
  return native_snapshot(udid, point, max_depth, interactive_only);
}

error::Status run_describe_command(const Cli& cli, const commands::DescribeUi& describe) {
  auto udid = resolve_cli_device_udid(describe.udid, cli.device, cli.server_url);
  if (!udid) return std::move(udid).error();
  std::string service_url;
  // In direct mode no service URL is looked up, and the empty string passed on is never read.
  if (!describe.direct) {
    auto url = command_service_url(cli.server_url);
    if (!url) return std::move(url).error();
    service_url = std::move(*url);
  }
  auto snapshot = describe_ui_snapshot(*udid, describe.point, describe.source, describe.max_depth,
                                       describe.include_hidden, describe.interactive_only, describe.direct, service_url);
  if (!snapshot) return std::move(snapshot).error();
  cli::print_describe_ui(*snapshot, describe.format);
  return {};
}

}  // namespace kelmora
