/*
 * Turns ps output into classified records for one simulator. parse_ps_line makes raw rows;
 * simulator_processes keeps those whose command mentions the udid and hands them to
 * performance_process, which sets the role and names. Names come first from the bundle's
 * Info.plist, read from disk for each kept row with a bundle path, then from the foreground
 * record, and the process name last from the command itself. Adding a missing foreground process
 * and sorting are separate steps for the caller, with lists_foreground and sort_processes as the
 * helpers.
 */
#include "performance/process_table.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include <plist/plist.h>

#include "performance/text.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::performance {
namespace {

std::optional<std::int32_t> parse_pid(std::string_view word) {
  const auto value = text::parse_decimal<std::int32_t>(word);
  if (!value.ok()) return std::nullopt;
  return value.value;
}

// The path's last component without trailing slashes; empty for "/", "" and "..".
std::string_view last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  // "." and ".." name no file, so they count as having no name.
  return path == ".." || path == "." ? std::string_view{} : path;
}

std::optional<std::string> plist_string(plist_t dict, const char* key) {
  // The node still belongs to the dictionary and must not be freed here.
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  // plist_get_string_val hands out a copy that the caller must free; the owner does so on both
  // returns below. An empty string counts as absent, which lets the next name source take over.
  std::unique_ptr<char, decltype(&free)> owned(value, &free);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<PsProcess> parse_ps_line(std::string_view line) {
  const auto cells = words(text::trim_unicode(line));
  // Five columns are required, but the command may be empty.
  if (cells.size() < 5) return std::nullopt;
  PsProcess row;
  const auto pid = parse_pid(cells[0]);
  const auto parent = parse_pid(cells[1]);
  if (!pid || !parent) return std::nullopt;
  row.pid = *pid;
  row.parent_pid = *parent;
  row.state = std::string(cells[2]);
  // An unreadable CPU or memory cell does not reject the row: CPU becomes 0 and the memory field
  // keeps its default. A bad pid or parent pid does reject it.
  row.cpu_percent = parse_float(cells[3]).value_or(0.0);
  if (const auto rss = text::parse_decimal<std::uint64_t>(cells[4]); rss.ok()) row.resident_kib = rss.value;
  // The command was split into words too, so it is rebuilt with single blanks between them.
  for (std::size_t i = 5; i < cells.size(); ++i) {
    if (i > 5) row.command += ' ';
    row.command += cells[i];
  }
  return row;
}

std::string process_name_from_command(std::string_view command) {
  const auto cells = words(command);
  const std::string_view first = cells.empty() ? command : cells.front();
  const std::string_view name = last_component(trim_quotes(first));
  if (name.empty() || !text::is_valid_utf8(name)) return "unknown";
  return std::string(name);
}

AppMetadata app_metadata_for_command(std::string_view command) {
  // An extension inside an app holds both markers. ".app/" is preferred, so such a command takes
  // its names from the containing app; ".appex/" serves when no ".app/" is present.
  const std::string_view marker = command.find(".app/") != std::string_view::npos ? ".app/" : ".appex/";
  const std::string_view trimmed = text::trim_unicode(command);
  const auto at = trimmed.find(marker);
  if (at == std::string_view::npos) return {};
  // Keeps the path up to the marker without its final slash: in "/A/Foo.app/Foo" the marker is at
  // 6, so the first 6 + 5 - 1 = 10 characters remain, "/A/Foo.app".
  std::string_view cut = trimmed.substr(0, at + marker.size() - 1);
  if (const auto slash = cut.find('/'); slash != std::string_view::npos) cut.remove_prefix(slash);
  const std::string bundle(trim_quotes(cut));

  std::ifstream file(bundle + "/Info.plist", std::ios::binary);
  if (!file) return {};
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return {};
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  // root stays null when the bytes do not parse as a property list.
  if (!root) return {};
  std::unique_ptr<void, decltype(&plist_free)> owned(root, &plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return {};

  AppMetadata metadata;
  metadata.name = plist_string(root, "CFBundleDisplayName");
  if (!metadata.name) metadata.name = plist_string(root, "CFBundleName");
  // With neither name key present, the bundle directory supplies the name: "Foo.app" becomes
  // "Foo". The dot > 0 test keeps a name that starts with its only dot from becoming empty.
  if (!metadata.name) {
    std::string_view stem = last_component(bundle);
    if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
    if (!stem.empty() && text::is_valid_utf8(stem)) metadata.name = std::string(stem);
  }
  metadata.bundle_identifier = plist_string(root, "CFBundleIdentifier");
  return metadata;
}

PerformanceProcess performance_process(PsProcess row, const std::optional<ForegroundProcess>& foreground) {
  PerformanceProcess out;
  const std::string& command = row.command;
  // The order matters: an extension path usually contains ".app/" as well, and a WebContent
  // process may too, so the plain app test comes after both.
  if (command.find(".appex/") != std::string::npos) out.role = "extension";
  else if (command.find("WebContent") != std::string::npos) out.role = "web-content";
  else if (command.find(".app/") != std::string::npos) out.role = "app";
  else out.role = "helper";

  const AppMetadata metadata = app_metadata_for_command(command);
  const bool matches = foreground && static_cast<std::int32_t>(foreground->process_identifier) == row.pid;
  // The foreground record fills in a name only when its pid is this row's, and only where the
  // bundle gave none; name and identifier are decided separately.
  out.app_name = metadata.name ? metadata.name : matches ? foreground->app_name : std::nullopt;
  out.bundle_identifier = metadata.bundle_identifier ? metadata.bundle_identifier
                          : matches                  ? foreground->bundle_identifier
                                                     : std::nullopt;
  if (metadata.name) out.process = *metadata.name;
  else if (matches && foreground->app_name) out.process = *foreground->app_name;
  else out.process = process_name_from_command(command);
  out.is_foreground = matches;
  out.pid = row.pid;
  out.parent_pid = row.parent_pid;
  out.state = std::move(row.state);
  // command refers to row.command, so this move has to come after its last use.
  out.command = std::move(row.command);
  return out;
}

std::vector<PerformanceProcess> simulator_processes(std::vector<PsProcess> table, std::string_view udid,
                                                    const std::optional<ForegroundProcess>& foreground) {
  std::vector<PerformanceProcess> out;
  for (auto& row : table) {
    const std::string_view command = row.command;
    if (command.find(udid) == std::string_view::npos) continue;
    const std::string name = process_name_from_command(command);
    // simctl runs on the host but carries the udid in its arguments, so it would otherwise pass
    // the test above; "xcrun simctl" is the same tool started through a wrapper.
    if (name == "simctl" || (name == "xcrun" && command.find(" simctl ") != std::string_view::npos)) continue;
    const bool is_foreground = foreground && static_cast<std::int32_t>(foreground->process_identifier) == row.pid;
    // Other helpers of the simulator are dropped, unless the helper is itself the foreground
    // process.
    if (command.find(".app/") == std::string_view::npos && command.find(".appex/") == std::string_view::npos &&
        command.find("WebContent") == std::string_view::npos && !is_foreground)
      continue;
    out.push_back(performance_process(std::move(row), foreground));
  }
  return out;
}

bool lists_foreground(const std::vector<PerformanceProcess>& list, const ForegroundProcess& foreground) {
  const auto pid = static_cast<std::int32_t>(foreground.process_identifier);
  return std::any_of(list.begin(), list.end(), [pid](const PerformanceProcess& p) { return p.pid == pid; });
}

void sort_processes(std::vector<PerformanceProcess>& list) {
  std::stable_sort(list.begin(), list.end(), [](const PerformanceProcess& a, const PerformanceProcess& b) {
    // Rows with equal flags fall through to the name, which keeps the ordering strict, as the sort
    // requires.
    if (a.is_foreground != b.is_foreground) return a.is_foreground;
    return a.process < b.process;
  });
}

}  // namespace kelmora::performance
