/*
 * Reads a job's arguments and environment out of a property list under HOME, then looks up single
 * values in them. A file that is missing or has the wrong shape gives none, while one that cannot
 * be read or parsed gives an error, so callers can tell "not installed" from "damaged". Blank
 * values count as unset in both lookups.
 */
#include "service/installed_job.hpp"

#include <plist/plist.h>
#include <sys/stat.h>

#include <memory>

#include "env/settings.hpp"
#include "platform/plist_strings.hpp"
#include "service/record_file.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::service {
namespace fs = std::filesystem;

namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

}  // namespace

error::Result<fs::path> home_joined(std::string_view rest) {
  auto home = env::get("HOME");
  if (!home) return error::Error("HOME is not set");
  // `rest` must be relative: joining an absolute path would discard HOME.
  return fs::path(*home) / rest;
}

error::Result<fs::path> plist_path_for_label(std::string_view label) {
  return home_joined("Library/LaunchAgents/" + std::string(label) + ".plist");
}

error::Result<std::optional<InstalledJob>> installed_job_from_plist(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<InstalledJob>();
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return std::move(bytes).error().context("read " + path.string());
  plist_t parsed = nullptr;
  // An empty file skips the parser and leaves `parsed` null, so it ends in the same error as
  // malformed content.
  if (!bytes->empty()) plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &parsed);
  PlistPtr root(parsed);
  if (!root) return error::Error("not a property list").context("read " + path.string());
  if (plist_get_node_type(root.get()) != PLIST_DICT) return std::optional<InstalledJob>();
  // Items looked up in the dictionary still belong to `root`, which must outlive their use; the
  // strings are taken out here.
  auto arguments = platform::plist_strings(plist_dict_get_item(root.get(), "ProgramArguments"));
  if (!arguments) return std::optional<InstalledJob>();
  InstalledJob job;
  job.arguments = std::move(*arguments);
  // With `emplace`, the first entry of a repeated name stays.
  for (auto& [name, text] : platform::plist_string_entries(plist_dict_get_item(root.get(), "EnvironmentVariables")))
    job.environment.emplace(std::move(name), std::move(text));
  return std::optional<InstalledJob>(std::move(job));
}

error::Result<std::optional<InstalledJob>> installed_job() {
  auto path = plist_path_for_label(kServiceLabel);
  if (!path.ok()) return std::move(path).error();
  return installed_job_from_plist(*path);
}

std::optional<std::string> argument_value(const std::vector<std::string>& arguments, std::string_view option) {
  // Stopping one short of the end means an option in last place has no value. For {"--port", "
  // 4310 "} and "--port" the result is "4310".
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != option) continue;
    auto value = text::trim_unicode(arguments[i + 1]);
    // The first match decides: a blank value ends the search even if the option appears again
    // later.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> environment_value(const InstalledJob& job, std::string_view name) {
  auto it = job.environment.find(std::string(name));
  if (it == job.environment.end()) return std::nullopt;
  auto value = text::trim_unicode(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  auto parsed = text::parse_decimal<std::uint16_t>(text);
  // Text that does not fit 16 bits, such as "65536", gives none instead of a wrapped number.
  if (!parsed.ok()) return std::nullopt;
  return parsed.value;
}

}  // namespace kelmora::service
