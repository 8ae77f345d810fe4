/*
 * Keeps a JSON file of inspector agents current while several processes use it. Publishing and
 * removing take one path: lock a companion file, read and parse the whole document, drop aged
 * entries, change the list, then write it to a temporary file and rename that over the old one.
 * Reading goes the same way but changes only its copy in memory. The writing function takes no
 * lock itself, so its caller must hold one from before the read until after the write, or another
 * process's change could be undone.
 */
#include "inspector/registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "env/settings.hpp"
#include "json/text.hpp"
#include "paths/state_dirs.hpp"
#include "service/record_file.hpp"
#include "text/utf8.hpp"

namespace kelmora::inspector {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

std::atomic<std::uint64_t> REGISTRY_TEMP_COUNTER{0};

namespace {

std::string server_host(const config::Config& config) {
  if (config.bind.is_loopback() || config.bind.is_unspecified()) return "127.0.0.1";
  std::string host = config.advertise_host;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host;
}

fs::path private_fallback_dir() {
  return paths::temporary_dir() / ("kelmora-" + std::to_string(::geteuid()));
}

//! The registry file's directory: created when missing; the temporary-directory fallback and
//! the state directory (which holds the service's access token too) must be private
//! directories of this user.
error::Status ensure_registry_dir(const fs::path& registry_path) {
  fs::path dir = registry_path.parent_path();
  if (dir.empty()) return {};
  if (is_private_registry_fallback(dir) || dir == paths::user_state_dir()) return service::ensure_private_dir(dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error::system_error(ec.value());
  return {};
}

// Reads a JSON integer into T without wrapping. Fractions (even 1.0), strings and, for the types
// used here, values out of range give false and leave out unchanged.
template <class T>
bool read_integer(const Json& value, T& out) {
  // The library counts an unsigned number as an integer too, so this test comes first; otherwise
  // 2^63 would be read as a negative number.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The one signed T used here is std::int64_t, which holds each value; a narrower signed type
    // would need a range check.
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(v);
      return true;
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(v);
      return true;
    }
  }
  return false;
}

bool read_string(const Json& object, const char* key, std::string& out) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// All seven members must be present with the right type, or the entry is refused, and with it the
// whole document in parse_registry_file. Only info may be any JSON value, null included.
std::optional<PublishedInspector> parse_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  PublishedInspector entry;
  if (!read_string(value, "accessToken", entry.access_token)) return std::nullopt;
  auto sources = value.find("availableSources");
  if (sources == value.end() || !sources->is_array()) return std::nullopt;
  for (const auto& source : *sources) {
    if (!source.is_string()) return std::nullopt;
    entry.available_sources.push_back(source.get<std::string>());
  }
  if (!read_string(value, "serviceId", entry.service_id)) return std::nullopt;
  auto info = value.find("info");
  if (info == value.end()) return std::nullopt;
  entry.info = *info;
  auto pid = value.find("processIdentifier");
  if (pid == value.end() || !read_integer(*pid, entry.process_identifier)) return std::nullopt;
  if (!read_string(value, "serverUrl", entry.server_url)) return std::nullopt;
  auto updated = value.find("updatedAtUnixMs");
  if (updated == value.end() || !read_integer(*updated, entry.updated_at_unix_ms)) return std::nullopt;
  return entry;
}

ordered_json entry_value(const PublishedInspector& entry) {
  ordered_json value = ordered_json::object();
  value["accessToken"] = entry.access_token;
  value["availableSources"] = entry.available_sources;
  value["serviceId"] = entry.service_id;
  // Converted from the sorted form, so the keys inside stay sorted.
  value["info"] = ordered_json(entry.info);
  value["processIdentifier"] = entry.process_identifier;
  value["serverUrl"] = entry.server_url;
  value["updatedAtUnixMs"] = entry.updated_at_unix_ms;
  return value;
}

bool same_entry(const PublishedInspector& entry, std::int64_t process_identifier, std::string_view service_id) {
  return entry.process_identifier == process_identifier && entry.service_id == service_id;
}

// write may take only part of the content, so the rest is offered again. On failure errno is left
// for the caller.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Tells a missing flag from a false one: the result says whether info[key].available is a boolean,
// and only then is available set.
bool object_with_available(const Json& info, const char* key, bool& available) {
  if (!info.is_object()) return false;
  auto found = info.find(key);
  if (found == info.end() || !found->is_object()) return false;
  auto flag = found->find("available");
  if (flag == found->end() || !flag->is_boolean()) return false;
  available = flag->get<bool>();
  return true;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

// Process 812 on port 4310 gets the service id 812:4310, by which publishing and removing find
// this instance's own entries in the shared file.
InspectorRegistryAdvertisement InspectorRegistryAdvertisement::create(const config::Config& config) {
  const std::string port = std::to_string(config.port);
  return {
      config.access_token,
      std::to_string(::getpid()) + ":" + port,
      inspector_registry_dir() / "inspectors.json",
      "http://" + server_host(config) + ":" + port,
  };
}

fs::path inspector_registry_dir() {
  if (auto dir = env::get("KELMORA_INSPECTOR_REGISTRY_PATH")) return fs::path(*dir);
  if (auto home = env::get("HOME")) return fs::path(*home) / ".kelmora";
  // Never a name that every user of a shared temporary directory could have made first.
  return private_fallback_dir();
}

bool is_private_registry_fallback(const fs::path& dir) { return dir == private_fallback_dir(); }

// The lock sits on a file of its own because each write renames a new file over the registry; a
// lock on the registry file would stay with the replaced one. inspectors.json gives
// inspectors.json.lock.
fs::path registry_lock_path(const fs::path& registry_path) {
  fs::path lock = registry_path;
  lock.replace_extension("json.lock");
  return lock;
}

// The temporary file lies beside the registry file, since rename cannot cross file systems.
// Process 812 with counter 3 gives inspectors.json.812.3.tmp.
fs::path registry_temp_path(const fs::path& registry_path, std::uint64_t counter) {
  fs::path temp = registry_path;
  temp.replace_extension("json." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".tmp");
  return temp;
}

error::Result<RegistryFileLock> RegistryFileLock::acquire(const fs::path& registry_path,
                                                          std::chrono::milliseconds patience) {
  if (auto dir = ensure_registry_dir(registry_path); !dir.ok()) return std::move(dir).error();
  const fs::path lock_path = registry_lock_path(registry_path);
  // A flock belongs to the open file, so without O_CLOEXEC a child program that inherited the
  // descriptor could keep the lock after this process died.
  fd::UniqueFd file(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return error::system_error(errno);
  // Another holder (a hung instance, `flock(1)`) must not stall this thread for long: try
  // without blocking, back off a little, and give up once the patience is spent.
  const auto give_up = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The lock is tried before the clock is read, so a patience of zero still gets one try, and
    // the last wait, cut to end at give_up, is followed by a final one.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return RegistryFileLock(std::move(file));
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) return error::system_error(code);
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return error::system_error(code);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The destructor calls this too, so a second release must do nothing. The lock file stays on disk:
// were it deleted, one process could hold the old file while another locks a new one.
void RegistryFileLock::release() {
  if (!file_) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

std::optional<InspectorRegistryFile> parse_registry_file(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto value = kelmora::json::parse_nlohmann(text, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  InspectorRegistryFile document;
  auto version = value.find("version");
  if (version == value.end() || !read_integer(*version, document.version)) return std::nullopt;
  auto entries = value.find("inspectors");
  if (entries == value.end() || !entries->is_array()) return std::nullopt;
  for (const auto& item : *entries) {
    auto entry = parse_entry(item);
    if (!entry) return std::nullopt;
    document.inspectors.push_back(std::move(*entry));
  }
  return document;
}

// A failure looks like an empty registry, so the next publish replaces a damaged file with one
// that holds just its own entry.
InspectorRegistryFile read_registry_file(const fs::path& registry_path) {
  auto bytes = service::read_file_bytes(registry_path);
  if (!bytes.ok()) return {};
  return parse_registry_file(*bytes).value_or(InspectorRegistryFile{});
}

void prune_registry_file(InspectorRegistryFile& document, std::uint64_t now_unix_ms) {
  // At now 100000 the cutoff is 55000: an entry of 55000 stays, one of 54999 goes. Below 45000 the
  // subtraction would wrap around, so the cutoff is 0 and nothing is dropped. Entries stamped
  // later than now are kept.
  const std::uint64_t cutoff = now_unix_ms > kRegistryEntryMaxAgeMs ? now_unix_ms - kRegistryEntryMaxAgeMs : 0;
  std::erase_if(document.inspectors, [cutoff](const PublishedInspector& entry) { return entry.updated_at_unix_ms < cutoff; });
  document.version = kRegistryFormatVersion;
}

void prune_registry_file(InspectorRegistryFile& document) { prune_registry_file(document, unix_now_ms()); }

std::string render_registry_file(const InspectorRegistryFile& document) {
  ordered_json value = ordered_json::object();
  value["version"] = document.version;
  value["inspectors"] = ordered_json::array();
  for (const auto& entry : document.inspectors) value["inspectors"].push_back(entry_value(entry));
  return kelmora::json::dump(value, kelmora::json::InvalidUtf8::replace, 2);
}

error::Status write_registry_file(const fs::path& registry_path, const InspectorRegistryFile& document) {
  if (auto dir = ensure_registry_dir(registry_path); !dir.ok()) return dir;
  const fs::path temp = registry_temp_path(registry_path, REGISTRY_TEMP_COUNTER.fetch_add(1));
  const std::string text = render_registry_file(document);
  // A file left under this name by an earlier process of the same id is not ours to reuse.
  ::unlink(temp.c_str());
  // After the unlink, O_EXCL makes the open fail if the name has been taken again, so the content
  // goes only into a file made here.
  fd::UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return error::system_error(errno);
  int code = 0;
  // The umask can cut the mode given to open, so fchmod sets exactly 0600 before the access tokens
  // are written. errno is saved at once because the calls that follow may change it.
  if (::fchmod(file.get(), 0600) != 0 || !write_all(file.get(), text)) code = errno;
  // close can report a write error late, so it is checked before the rename; the first error is
  // the one returned.
  if (file.close() != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(temp.c_str(), registry_path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return error::system_error(code);
  }
  return {};
}

std::uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<PublishedInspector> read_published_inspectors(const fs::path& registry_path) {
  return read_published_inspectors(registry_path, unix_now_ms());
}

std::vector<PublishedInspector> read_published_inspectors(const fs::path& registry_path, std::uint64_t now_unix_ms) {
  // A lock that cannot be had is no reason to see nothing: the file is replaced whole, so an
  // unlocked read still sees one complete document.
  auto lock = RegistryFileLock::acquire(registry_path);
  // lock stays in scope until the return, so the read happens under it if it was taken. Pruning
  // touches only this copy; aged entries stay in the file until a later write.
  auto document = read_registry_file(registry_path);
  prune_registry_file(document, now_unix_ms);
  return std::move(document.inspectors);
}

error::Status publish_registry_entry(const InspectorRegistryAdvertisement& advertisement, std::int64_t process_identifier,
                                     const Json& info, std::uint64_t now_unix_ms) {
  auto lock = RegistryFileLock::acquire(advertisement.registry_path);
  if (!lock.ok()) return std::move(lock).error();
  auto document = read_registry_file(advertisement.registry_path);
  prune_registry_file(document, now_unix_ms);
  std::erase_if(document.inspectors, [&](const PublishedInspector& entry) {
    return same_entry(entry, process_identifier, advertisement.service_id);
  });
  // Filled by position in the order PublishedInspector declares; three of the members are strings,
  // so a mix-up would still compile.
  document.inspectors.push_back(PublishedInspector{
      advertisement.access_token,
      inspector_available_sources(info),
      advertisement.service_id,
      info,
      process_identifier,
      advertisement.server_url,
      now_unix_ms,
  });
  return write_registry_file(advertisement.registry_path, document);
}

error::Status remove_registry_entry(const InspectorRegistryAdvertisement& advertisement, std::int64_t process_identifier,
                                    std::uint64_t now_unix_ms) {
  auto lock = RegistryFileLock::acquire(advertisement.registry_path);
  if (!lock.ok()) return std::move(lock).error();
  auto document = read_registry_file(advertisement.registry_path);
  // Counted before both removals, so aged entries that fall out also cause a write. Both steps
  // only delete, so an equal count means an unchanged list.
  const auto before = document.inspectors.size();
  std::erase_if(document.inspectors, [&](const PublishedInspector& entry) {
    return same_entry(entry, process_identifier, advertisement.service_id);
  });
  prune_registry_file(document, now_unix_ms);
  if (document.inspectors.size() == before) return {};
  return write_registry_file(advertisement.registry_path, document);
}

std::vector<std::string> inspector_available_sources(const Json& info) {
  std::vector<std::string> sources;
  const auto source = string_member(info, "source");
  auto source_is = [&](std::string_view name) { return source && *source == name; };

  bool available = false;
  // A reactNative.available flag decides even when it is false; source is asked only if the flag
  // is missing. Flutter has no such second way: without its flag, a source of flutter adds nothing
  // here.
  const bool react_native = object_with_available(info, "reactNative", available) ? available : source_is("react-native");
  if (react_native) sources.emplace_back("react-native");
  const bool flutter = object_with_available(info, "flutter", available) && available;
  if (flutter) sources.emplace_back("flutter");

  if (source_is("tesselweaver")) push_unique_source(sources, "tesselweaver");
  else if (source_is("swiftui")) push_unique_source(sources, "swiftui");

  std::optional<std::string> hierarchy_source;
  bool hierarchy_available = false;
  if (info.is_object()) {
    if (auto hierarchy = info.find("appHierarchy"); hierarchy != info.end()) {
      hierarchy_source = string_member(*hierarchy, "source");
      object_with_available(info, "appHierarchy", hierarchy_available);
    }
  }
  // The source named by appHierarchy counts only if that object says it is available. The unique
  // push is needed because the same name may have been added above.
  if (hierarchy_available && hierarchy_source) {
    for (std::string_view name : {"flutter", "swiftui", "tesselweaver", "react-native"})
      if (*hierarchy_source == name) push_unique_source(sources, name);
  }

  bool uikit = false;
  if (object_with_available(info, "uikit", uikit)) {
    if (uikit) sources.emplace_back("in-app-inspector");
  } else {
    // Without a uikit flag, in-app-inspector is assumed unless one of these frameworks is named.
    // An empty info gives just in-app-inspector, a source of swiftui gives swiftui and
    // in-app-inspector, a source of tesselweaver gives only tesselweaver.
    const bool framework_named = react_native || flutter || source_is("tesselweaver") || source_is("react-native") ||
                                 source_is("flutter") ||
                                 (hierarchy_source && (*hierarchy_source == "flutter" || *hierarchy_source == "react-native"));
    if (!framework_named) sources.emplace_back("in-app-inspector");
  }
  return sources;
}

void push_unique_source(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

}  // namespace kelmora::inspector
