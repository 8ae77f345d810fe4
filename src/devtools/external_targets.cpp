/*
 * Finds DevTools endpoints outside the app and turns their target lists into targets for one
 * simulator. The listening ports are first read from lsof text; once those ports have been
 * queried, their answers are merged into one list of targets and warnings. React Native targets
 * served by Metro are narrowed down to the simulator by device name, while other inspector targets
 * are taken without that test. A set of ids shared across the ports keeps a target from being
 * listed twice.
 */
#include "devtools/external_targets.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

// Must stay in lower case, since the lsof line is lower-cased before the search. A keyword may
// match anywhere in the line, not just in the command column.
constexpr std::string_view kListenerKeywords[] = {"node",   "bun",      "deno",  "chrome", "chromium", "google",
                                                  "electron", "metro", "react",  "native", "twv"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool prefers_fusebox(const nlohmann::json& record) {
  const nlohmann::json* node = &record;
  for (const char* key : {"reactNative", "capabilities", "prefersFuseboxFrontend"}) {
    if (!node->is_object()) return false;
    const auto found = node->find(key);
    if (found == node->end()) {
      // A missing key ends the walk with null, which leaves the decision to the frontend URL
      // below.
      node = nullptr;
      break;
    }
    node = &*found;
  }
  if (node && node->is_boolean() && node->get<bool>()) return true;
  const auto frontend = key_text(record, "devtoolsFrontendUrl");
  return frontend && contains(*frontend, "/rn_fusebox.html");
}

// Appends `target` unless its id was placed before.
void place(ExternalDevToolsTargets& out, std::set<std::string>& seen, ChromeDevToolsTarget target) {
  // The first target with an id wins. Ports are visited in ascending order, so a duplicate on a
  // higher port is the one dropped.
  if (seen.insert(target.id).second) out.targets.push_back(std::move(target));
}

// Metro records are handled as a group first, because whether one is kept can depend on the
// others; the remaining records are then judged one by one. The pointers refer into `list`, which
// must stay unchanged meanwhile.
void add_port_targets(const ExternalTargetQuery& query, std::uint16_t port, const nlohmann::json& list,
                      ExternalDevToolsTargets& out, std::set<std::string>& seen) {
  std::vector<const nlohmann::json*> metro;
  for (const auto& element : list)
    if (is_react_native_metro_target(element)) metro.push_back(&element);
  // One record that prefers Fusebox pushes out those that do not: of two with the preference and
  // one without, two remain. This happens before the device names are compared, so a record for
  // another simulator can also trigger it.
  if (std::any_of(metro.begin(), metro.end(), [](const nlohmann::json* record) { return prefers_fusebox(*record); }))
    std::erase_if(metro, [](const nlohmann::json* record) { return !prefers_fusebox(*record); });

  bool matched = false;
  for (const auto* record : metro) {
    if (!metro_target_matches_simulator(*record, query.simulator_name, query.device_type_name)) continue;
    // Set even if `place` then drops a duplicate, since the warning below is about device names
    // and not about what was added.
    matched = true;
    place(out, seen, build_metro_target(query.udid, query.origin, query.access_token, port, *record));
  }
  if (!metro.empty() && !matched) {
    // Each device name is listed once, in the order it first appears.
    std::vector<std::string> names;
    for (const auto* record : metro)
      if (auto name = key_text(*record, "deviceName"); name && std::find(names.begin(), names.end(), *name) == names.end())
        names.push_back(std::move(*name));
    if (!names.empty())
      out.warnings.push_back(fmt::format("Metro on {}:{} has React Native targets for {}, but none matched simulator {}.",
                                         kLoopbackHost, port, fmt::join(names, ", "),
                                         query.simulator_name.value_or(query.udid)));
  }

  for (const auto& element : list) {
    // Skips every Metro record, including those filtered out or unmatched above, so that none
    // returns as an ordinary inspector target.
    if (is_react_native_metro_target(element)) continue;
    if (auto target = build_chrome_inspector_target(query.udid, query.origin, port, element))
      place(out, seen, std::move(*target));
  }
}

}  // namespace

std::vector<std::uint16_t> parse_lsof_devtools_ports(std::string_view text) {
  // The set removes duplicates, as when one process listens over both IPv4 and IPv6, and returns
  // the ports in ascending order.
  std::set<std::uint16_t> ports;
  bool header = true;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    // The first line is the column header and is dropped whatever it contains.
    if (std::exchange(header, false)) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::string lower = text::ascii_lower(line);
    if (std::none_of(std::begin(kListenerKeywords), std::end(kListenerKeywords),
                     [&](std::string_view keyword) { return contains(lower, keyword); }))
      continue;
    // Searched in the original line, since the lower-cased copy no longer contains "TCP " in
    // capitals.
    const auto tcp = line.find("TCP ");
    if (tcp == std::string_view::npos) continue;
    std::string_view rest = line.substr(tcp + 4);
    while (!rest.empty() && text::is_space(rest.front())) rest.remove_prefix(1);
    const std::string_view word = rest.substr(0, std::find_if(rest.begin(), rest.end(), text::is_space) - rest.begin());
    if (word.empty()) continue;
    // Taking the last colon copes with IPv6 addresses, which contain colons themselves. From "TCP
    // *:8081 (LISTEN)" the word is "*:8081" and the port 8081; a word whose end is not a number is
    // skipped.
    const auto colon = word.rfind(':');
    const auto port = text::parse_decimal<std::uint16_t>(colon == std::string_view::npos ? word : word.substr(colon + 1));
    if (port.ok()) ports.insert(port.value);
  }
  return {ports.begin(), ports.end()};
}

// Any one of four signs is enough, tried from the structured member down to the free-text
// description. Only the description is compared without regard to case.
bool is_react_native_metro_target(const nlohmann::json& record) {
  if (record.is_object() && record.contains("reactNative")) return true;
  if (const auto frontend = key_text(record, "devtoolsFrontendUrl"); frontend && contains(*frontend, "/debugger-frontend/"))
    return true;
  if (const auto socket = key_text(record, "webSocketDebuggerUrl"); socket && contains(*socket, "/inspector/debug"))
    return true;
  const auto description = key_text(record, "description");
  return description && contains(text::ascii_lower(*description), "react native");
}

std::string normalized_device_name(std::string_view text) {
  text = text::trim_unicode(text);
  // The prefix is matched with its exact case, so this has to happen after trimming and before
  // lower-casing. The 8 is its length including the space.
  if (text.starts_with("KelMora ")) text.remove_prefix(8);
  return text::ascii_lower(text);
}

bool metro_target_matches_simulator(const nlohmann::json& record, const std::optional<std::string>& simulator_name,
                                    const std::optional<std::string>& device_type_name) {
  const auto device = key_text(record, "deviceName");
  // A record that names no device cannot be ruled out, so it matches every simulator.
  if (!device) return true;
  const std::string wanted = normalized_device_name(*device);
  return (simulator_name && normalized_device_name(*simulator_name) == wanted) ||
         (device_type_name && normalized_device_name(*device_type_name) == wanted);
}

// A port's answer has four outcomes: none in time, which is collected for a joint warning; a
// failed request, which is passed over silently; a value that is not an array, which gets its own
// warning; and a list, which is searched for targets.
ExternalDevToolsTargets external_targets_from_answers(const ExternalTargetQuery& query,
                                                      const std::map<std::uint16_t, PortAnswer>& answers) {
  ExternalDevToolsTargets out;
  std::set<std::string> seen;
  std::vector<std::uint16_t> silent;
  for (const auto& [port, answer] : answers) {
    if (!answer) {
      silent.push_back(port);
    } else if (!answer->ok()) {
      continue;
    } else if (!answer->value().is_array()) {
      out.warnings.push_back(fmt::format("DevTools endpoint on {}:{} did not return a target list.", kLoopbackHost, port));
    } else {
      add_port_targets(query, port, answer->value(), out, seen);
    }
  }
  // Added last and only once, so several slow ports produce a single warning.
  if (!silent.empty()) out.warnings.push_back(silent_ports_warning(silent));
  return out;
}

std::string silent_ports_warning(const std::vector<std::uint16_t>& ports) {
  return fmt::format("DevTools endpoints on {} did not answer in time: {}.", kLoopbackHost, fmt::join(ports, ", "));
}

}  // namespace kelmora::devtools
