/*
 * Reads a device's accessibility tree, prints it or finds an element's tap point in it, and sends
 * selector queries to the service. The describe command and the element reference lookup share one
 * snapshot function, which picks between the service and the in-process bridge. An agent outline
 * and a later reference lookup have to number the same elements, so both ask for the tree without
 * a depth limit or an interactive filter. The selector queries share one template that resolves
 * the target, posts a single action and prints the answer; they have no in-process road.
 */
#include "commands/accessibility_commands.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accessibility/snapshot.hpp"
#include "cli_output/accessibility_text.hpp"
#include "cli_output/element_match.hpp"
#include "commands/command_target.hpp"
#include "commands/in_process_native.hpp"
#include "commands/service_url.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::commands {
namespace {

using accessibility::AccessibilitySource;

// Limits the depth in the tree request and in the agent outline: a requested depth of 200 becomes
// 80, while 12 stays 12. The native snapshot and the selector queries get the depth as the user
// gave it.
constexpr std::size_t kDepthCap = 80;

// Relies on the order of the enumerators: whatever lies from Tesselweaver to Uikit counts as
// in-app. A new source placed between the two is refused wherever this is checked, and an in-app
// source placed outside them is not.
bool is_in_app(AccessibilitySource source) {
  return source >= AccessibilitySource::Tesselweaver && source <= AccessibilitySource::Uikit;
}

error::Error needs_service(AccessibilitySource source) {
  return error::Error(fmt::format(
      "The `{}` hierarchy source requires a running KelMora service. Start it with `kelmora service start --port "
      "4311`, or use --source native-ax.",
      accessibility::canonical_name(source)));
}

// Options that are off or unset are left out of the query, not sent as false or null. Native-ax
// with depth 200 and interactive_only gives "source=native-ax&maxDepth=80&interactiveOnly=true".
std::string tree_path(std::string_view udid, AccessibilitySource source, std::optional<std::size_t> max_depth,
                      bool include_hidden, bool interactive_only) {
  std::string query = fmt::format("source={}", accessibility::canonical_name(source));
  if (max_depth) query += fmt::format("&maxDepth={}", std::min(*max_depth, kDepthCap));
  if (include_hidden) query += "&includeHidden=true";
  if (interactive_only) query += "&interactiveOnly=true";
  return fmt::format("/api/simulators/{}/accessibility-tree?{}", service_client::url_path_component(udid), query);
}

// The interactive filter is passed to the bridge, and the tree that comes back is then also
// reduced by interactive_accessibility_snapshot. A point query skips that second step and returns
// what the bridge found at the point.
error::Result<nlohmann::json> native_snapshot(std::string_view udid, std::optional<cli::Point> point,
                                              std::optional<std::size_t> max_depth, bool interactive_only) {
  std::optional<native::bridge::AccessibilityPoint> at;
  if (point) at = native::bridge::AccessibilityPoint{point->first, point->second};
  auto snapshot = in_process_bridge().accessibility_snapshot_with_options(udid, at, max_depth, interactive_only);
  if (!snapshot.ok()) return cli_error(snapshot.error());
  if (interactive_only && !point) return accessibility::interactive_accessibility_snapshot(*snapshot);
  return std::move(*snapshot);
}

error::Status print_reply(error::Result<nlohmann::json> reply) {
  if (!reply) return std::move(reply).error();
  service_client::println_json(*reply);
  return {};
}

// Works for a command type that has these fields and a static kWord, which becomes the command
// name in both the action and the error text. The target is resolved first, so a missing selector
// is reported only after the device and the service address were found.
template <class Query>
error::Status run_element_query(const cli::Cli& cli, const Query& command) {
  auto target = command_target(cli, command.udid);
  if (!target) return std::move(target).error();
  return print_reply(service_wait_for_selector(target->service_url, target->udid, Query::kWord, command.selector,
                                               command.source, command.max_depth, command.include_hidden,
                                               command.timeout_ms, command.poll_interval_ms));
}

}  // namespace

// Looks at the source the snapshot itself names, not the one requested, because a request for auto
// does not say which tree came back. A snapshot that is not an object, or whose "source" is
// missing or not a string, gives false.
bool has_device_tree(const nlohmann::json& snapshot) {
  const auto source = snapshot.is_object() ? snapshot.find("source") : snapshot.end();
  return source != snapshot.end() && source->is_string() &&
         (*source == accessibility::canonical_name(AccessibilitySource::NativeAx) ||
          *source == accessibility::canonical_name(AccessibilitySource::AndroidUiautomator));
}

error::Result<nlohmann::json> describe_ui_snapshot(std::string_view udid, std::optional<cli::Point> point,
                                                   AccessibilitySource source, std::optional<std::size_t> max_depth,
                                                   bool include_hidden, bool interactive_only, bool direct,
                                                   std::string_view service_url) {
  if (direct) {
    // The native layer serves only auto and native-ax here, so android-uiautomator is refused as
    // well as the in-app sources.
    if (source != AccessibilitySource::Auto && source != AccessibilitySource::NativeAx) return needs_service(source);
    return native_snapshot(udid, point, max_depth, interactive_only);
  }
  if (point && is_in_app(source)) return needs_service(source);
  // The point route carries only the coordinates; the source, depth and filters go into the tree
  // route alone.
  const std::string path =
      point ? fmt::format("/api/simulators/{}/accessibility-point?x={}&y={}", service_client::url_path_component(udid),
                          point->first, point->second)
            : tree_path(udid, source, max_depth, include_hidden, interactive_only);
  auto reply = service_client::http_request_json(service_url, "GET", path, std::nullopt, service_client::client_options_for(service_url));
  // Only auto may fall back to the native layer. A source named by the user returns the service's
  // error, so the caller does not get a different tree from the one asked for. If the native
  // attempt fails too, its error replaces the service's.
  if (reply.ok() || source != AccessibilitySource::Auto) return reply;
  return native_snapshot(udid, point, max_depth, interactive_only);
}

error::Result<std::pair<double, double>> referenced_element_point(std::string_view service_url, std::string_view udid,
                                                                 std::uint64_t reference) {
  // Reads the tree afresh, so a reference from an earlier outline holds only while the elements
  // before it are unchanged. Naming native-ax instead of auto also rules out the in-process
  // fallback: a failed request ends the lookup.
  auto snapshot =
      describe_ui_snapshot(udid, std::nullopt, AccessibilitySource::NativeAx, std::nullopt, false, false, false, service_url);
  if (!snapshot) return std::move(snapshot).error();
  auto element = cli_output::element_at_reference(*snapshot, reference);
  if (!element)
    return error::Error(fmt::format(
        "Element reference @e{} is not in the tree on the screen, which has {} elements; read the references again "
        "with `kelmora describe --format agent`.",
        reference, cli_output::element_count(*snapshot)));
  auto centre = cli_output::element_centre_in_root(*element->node, *element->root);
  if (!centre) return error::Error(fmt::format("Element reference @e{} has no frame to tap.", reference));
  return std::pair{centre->x, centre->y};
}

error::Status run_describe_command(const cli::Cli& cli, const cli::commands::DescribeUi& describe) {
  auto udid = resolve_cli_device_udid(describe.udid, cli.device, cli.server_url);
  if (!udid) return std::move(udid).error();
  // Stays empty with --direct, where describe_ui_snapshot returns before it uses the address.
  std::string service_url;
  if (!describe.direct) {
    auto url = command_service_url(cli.server_url);
    if (!url) return std::move(url).error();
    service_url = std::move(*url);
  }
  // The other formats print no references, so the depth and the filters can already be applied
  // when the tree is read.
  if (describe.format != cli::DescribeFormat::Agent) {
    auto snapshot = describe_ui_snapshot(*udid, describe.point, describe.source, describe.max_depth,
                                         describe.include_hidden, describe.interactive_only, describe.direct,
                                         service_url);
    if (!snapshot) return std::move(snapshot).error();
    cli_output::print_describe_ui(*snapshot, describe.format);
    return {};
  }
  // The outline numbers the whole tree, so that a reference names one element whatever the
  // outline shows of it: the tree is read whole and the outline cuts it.
  auto snapshot = describe_ui_snapshot(*udid, describe.point, describe.source, std::nullopt, describe.include_hidden,
                                       false, describe.direct, service_url);
  if (!snapshot) return std::move(snapshot).error();
  cli_output::AgentOutlineForm form;
  // References are shown only when the whole device tree was read. A point query returns its own
  // result, whose numbering would not match the tree that referenced_element_point counts through.
  form.references = !describe.point && has_device_tree(*snapshot);
  form.interactive_only = describe.interactive_only && !describe.point;
  // The tree was requested without a depth, so tree_path had nothing to cap and the limit is
  // applied to the outline instead.
  if (describe.max_depth) form.max_depth = std::min(*describe.max_depth, kDepthCap);
  cli_output::print_describe_ui(*snapshot, describe.format, form);
  return {};
}

error::Result<nlohmann::json> service_wait_for_selector(std::string_view service_url, std::string_view udid,
                                                        std::string_view command_name,
                                                        const cli::SelectorArgs& selector,
                                                        accessibility::AccessibilitySource source,
                                                        std::optional<std::size_t> max_depth, bool include_hidden,
                                                        std::uint64_t timeout_ms, std::uint64_t poll_ms) {
  if (!selector.given()) return error::Error(fmt::format("{} requires a selector flag.", command_name));
  // Only "wait-for" is renamed; another command name is used as the action unchanged. An unset
  // depth is sent as null, and a given one goes out without the cap that tree_path applies.
  const nlohmann::json body = {
      {"action", command_name == "wait-for" ? std::string("waitFor") : std::string(command_name)},
      {"selector", cli::SelectorArgs::to_json(selector)},
      {"source", accessibility::canonical_name(source)},
      {"maxDepth", max_depth ? nlohmann::json(*max_depth) : nlohmann::json(nullptr)},
      {"includeHidden", include_hidden},
      {"timeoutMs", timeout_ms},
      {"pollMs", poll_ms}};
  return service_client::service_action(service_url, udid, body, service_client::client_options_for(service_url));
}

error::Status run_wait_for_command(const cli::Cli& cli, const cli::commands::WaitFor& command) {
  return run_element_query(cli, command);
}

error::Status run_assert_command(const cli::Cli& cli, const cli::commands::Assert& command) {
  return run_element_query(cli, command);
}

}  // namespace kelmora::commands
