/*
 * Keeps a device's apps, data containers, state and log as files below the device directory, and
 * starts app processes from them. Nothing is cached: each lookup walks the directories and parses
 * the plists again. Bundles and data live in separate GUID-named trees, which lets an install
 * replace one and leave the other. launch_app and show_browser hold a StateLock from read_state to
 * write_state; open_url picks between them and must not hold the lock itself. Log records are
 * appended outside that protocol and filtered by time when read back.
 */
#include "platform/devicehost/device_apps.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <cstring>
#include <memory>
#include <random>

#include "env/settings.hpp"
#include "platform/host_paths.hpp"
#include "platform/plist_strings.hpp"
#include "process/child.hpp"
#include "process/spawn.hpp"
#include "text/ascii.hpp"
#include "text/json.hpp"

namespace kelmora::platform::devicehost::apps {
namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

fs::path data_dir(const fs::path& device_dir) { return device_dir / "data"; }
fs::path containers(const fs::path& device_dir) { return data_dir(device_dir) / "Containers/Bundle/Application"; }
fs::path state_dir(const fs::path& device_dir) { return data_dir(device_dir) / "Library/KelMora"; }
fs::path log_path(const fs::path& device_dir) { return data_dir(device_dir) / "Library/Logs/system.ndjson"; }

// Builds 32 random uppercase hex digits with dashes before digits 8, 12, 16 and 20, giving the
// 8-4-4-4-12 shape. No version or variant bits are set, so the result serves as a unique directory
// name rather than a typed UUID.
std::string new_guid() {
  std::random_device device;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += "0123456789ABCDEF"[hex(device)];
  }
  return out;
}

fs::path data_containers(const fs::path& device_dir) { return data_dir(device_dir) / "Containers/Data/Application"; }
// Directory names are random, so this plist inside each data container is the only link from the
// container to its app.
constexpr const char* kContainerMetadata = ".com.apple.mobile_container_manager.metadata.plist";
constexpr const char* kContainerIdentifier = "MCMMetadataIdentifier";

// A file that can't be opened reads as an empty string, so callers treat missing and empty alike.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Scans the containers and compares the identifier in each metadata plist. A missing directory
// gives an empty iteration, and a container whose metadata is absent, malformed or not a
// dictionary is passed over.
std::optional<fs::path> find_data_container(const fs::path& device_dir, std::string_view bundle_id) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_containers(device_dir), ec)) {
    const std::string bytes = read_text(entry.path() / kContainerMetadata);
    plist_t root = nullptr;
    if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    // Owns the parsed tree on each way out of the loop body, including the early return.
    PlistPtr owner(root, &plist_free);
    if (root && plist_get_node_type(root) == PLIST_DICT && plist_dict_string(root, kContainerIdentifier) == bundle_id)
      return entry.path();
  }
  return std::nullopt;
}

//! Removes the app's bundle container; false when it was not installed.
error::Result<bool> remove_bundle(const fs::path& device_dir, std::string_view bundle_id) {
  auto app = installed_app(device_dir, bundle_id);
  if (!app) return false;
  std::error_code ec;
  // The bundle sits in its own GUID directory, so the parent is removed to leave no empty
  // container behind.
  fs::remove_all(app->path.parent_path(), ec);
  if (ec) return error::system_error(ec.value(), "remove " + app->path.parent_path().string());
  return true;
}

}  // namespace

// Finds the app's container or creates one, so repeated calls give the same directory as long as
// its metadata stays readable.
error::Result<fs::path> data_container(const fs::path& device_dir, std::string_view bundle_id) {
  if (auto found = find_data_container(device_dir, bundle_id)) return *found;
  const fs::path dir = data_containers(device_dir) / new_guid();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error::system_error(ec.value(), "create " + dir.string());
  PlistPtr metadata(plist_new_dict(), &plist_free);
  // The dictionary takes ownership of the new string node, so freeing metadata releases both.
  plist_dict_set_item(metadata.get(), kContainerIdentifier, plist_new_string(std::string(bundle_id).c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(metadata.get(), &xml, &length);
  std::ofstream out(dir / kContainerMetadata, std::ios::binary);
  out.write(xml, length);
  plist_to_xml_free(xml);
  // Closing before the check flushes the buffer, so a failed flush is reported too.
  out.close();
  if (!out) return error::Error("write " + (dir / kContainerMetadata).string());
  return dir;
}

error::Status clear_data_container(const fs::path& device_dir, std::string_view bundle_id) {
  auto dir = find_data_container(device_dir, bundle_id);
  if (!dir) return {};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    // The metadata must survive: without it find_data_container would no longer recognise the
    // directory and the next launch would get a new one.
    if (entry.path().filename() == kContainerMetadata) continue;
    fs::remove_all(entry.path(), ec);
    if (ec) return error::system_error(ec.value(), "remove " + entry.path().string());
  }
  // When the directory can't be opened the loop body never runs, and this check reports the
  // failure.
  if (ec) return error::system_error(ec.value(), "read " + dir->string());
  return {};
}

// Turns an .app directory into an AppBundle. Only a dictionary Info.plist with a non-empty
// CFBundleIdentifier is required; the other fields have fallbacks, and malformed URL types are
// skipped rather than failing the bundle.
error::Result<AppBundle> read_bundle(const fs::path& app_dir) {
  const std::string bytes = read_text(app_dir / "Info.plist");
  plist_t root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  PlistPtr owner(root, &plist_free);
  if (!root || plist_get_node_type(root) != PLIST_DICT)
    return error::Error("Failed to get bundle ID from " + app_dir.string());
  AppBundle app;
  app.path = app_dir;
  auto id = plist_dict_string(root, "CFBundleIdentifier");
  if (!id || id->empty()) return error::Error("Failed to get bundle ID from " + app_dir.string());
  app.bundle_id = *id;
  // The name falls back from display name to bundle name to the directory's stem, so Notes.app
  // without either key becomes "Notes". The executable then falls back to whichever name was
  // chosen.
  app.name = plist_dict_string(root, "CFBundleDisplayName")
                 .value_or(plist_dict_string(root, "CFBundleName").value_or(app_dir.stem().string()));
  app.executable = plist_dict_string(root, "CFBundleExecutable").value_or(app.name);
  // Nodes fetched from the dictionary and arrays are borrowed from root and must not be freed
  // here.
  if (plist_t types = plist_dict_get_item(root, "CFBundleURLTypes"); types && plist_get_node_type(types) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(types); ++i) {
      plist_t type = plist_array_get_item(types, i);
      if (plist_get_node_type(type) != PLIST_DICT) continue;
      plist_t schemes = plist_dict_get_item(type, "CFBundleURLSchemes");
      if (!schemes || plist_get_node_type(schemes) != PLIST_ARRAY) continue;
      for (uint32_t j = 0; j < plist_array_get_size(schemes); ++j) {
        plist_t scheme = plist_array_get_item(schemes, j);
        if (plist_get_node_type(scheme) != PLIST_STRING) continue;
        // Unlike the nodes, the string is a copy that belongs to the caller. Schemes are stored in
        // lower case because app_for_scheme looks them up that way.
        char* value = nullptr;
        plist_get_string_val(scheme, &value);
        if (value) app.schemes.push_back(text::ascii_lower(value));
        free(value);
      }
    }
  }
  app.scene = kelmora::json::parse_nlohmann(read_text(app_dir / "Scene.json"), false);
  // Guarantees an object, so users of scene needn't handle a missing or malformed Scene.json
  // separately.
  if (!app.scene.is_object()) app.scene = nlohmann::json::object();
  return app;
}

namespace {

void add_bundles_in(const fs::path& dir, std::vector<AppBundle>& out) {
  std::error_code ec;
  // The error_code forms end the walk on a failure instead of throwing, so a missing or unreadable
  // directory contributes nothing. Bundles that read_bundle rejects are left out without an error.
  for (fs::directory_iterator b(dir, ec), end; !ec && b != end; b.increment(ec)) {
    if (b->path().extension() != ".app") continue;
    if (auto app = read_bundle(b->path()); app.ok()) out.push_back(std::move(*app));
  }
}

void sort_by_name(std::vector<AppBundle>& apps) {
  // Compares bytes, so "Zoo" sorts before "apple". The order also matters to lookups:
  // app_for_scheme returns the first match in it.
  std::sort(apps.begin(), apps.end(), [](const AppBundle& a, const AppBundle& b) { return a.name < b.name; });
}

}  // namespace

std::vector<AppBundle> bundles_in(const fs::path& dir) {
  std::vector<AppBundle> out;
  add_bundles_in(dir, out);
  sort_by_name(out);
  return out;
}

// Each child of the bundle tree is a GUID directory holding the .app, so the search goes one level
// deeper than bundles_in.
std::vector<AppBundle> installed_apps(const fs::path& device_dir) {
  std::vector<AppBundle> out;
  std::error_code ec;
  for (fs::directory_iterator c(containers(device_dir), ec), end; !ec && c != end; c.increment(ec))
    add_bundles_in(c->path(), out);
  sort_by_name(out);
  return out;
}

fs::path system_apps_dir() {
  return platform_root() /
         "Library/Developer/CoreSimulator/Profiles/Runtimes/iOS.simruntime/Contents/Resources/RuntimeRoot/Applications";
}

std::vector<AppBundle> system_apps() {
  auto out = bundles_in(system_apps_dir());
  for (auto& app : out) app.system = true;
  return out;
}

// An installed app takes precedence over a system app with the same identifier.
std::optional<AppBundle> launchable_app(const fs::path& device_dir, std::string_view bundle_id) {
  if (auto app = installed_app(device_dir, bundle_id)) return app;
  for (auto& app : system_apps())
    if (app.bundle_id == bundle_id) return std::move(app);
  return std::nullopt;
}

std::optional<AppBundle> installed_app(const fs::path& device_dir, std::string_view bundle_id) {
  for (auto& app : installed_apps(device_dir))
    if (app.bundle_id == bundle_id) return std::move(app);
  return std::nullopt;
}

std::optional<AppBundle> app_for_scheme(const fs::path& device_dir, std::string_view scheme) {
  const std::string wanted = text::ascii_lower(scheme);
  for (auto& app : installed_apps(device_dir))
    if (std::find(app.schemes.begin(), app.schemes.end(), wanted) != app.schemes.end()) return std::move(app);
  return std::nullopt;
}

// Reads the source before touching the installed copy, so an invalid bundle leaves the old one in
// place. Once the old copy is removed, a failed copy leaves the app uninstalled.
error::Result<AppBundle> install_bundle(const fs::path& device_dir, const fs::path& source) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return error::Error("An application bundle was not found at the provided path.");
  auto app = read_bundle(source);
  if (!app.ok()) return std::move(app).error();
  // A new build replaces the bundle only: the app keeps its data container.
  if (auto removed = remove_bundle(device_dir, app->bundle_id); !removed.ok()) return std::move(removed).error();
  // Each install gets a new container path but keeps the .app name, so a path held from an earlier
  // install is no longer valid.
  const fs::path target = containers(device_dir) / new_guid() / source.filename();
  fs::create_directories(target.parent_path(), ec);
  // The copy is skipped when the directory couldn't be made, which lets the one check below cover
  // both steps. Symbolic links are copied as links, not followed.
  if (!ec) fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return error::system_error(ec.value(), "copy " + source.string());
  // Read again from the target so that the returned path is the installed copy's, not the
  // source's.
  return read_bundle(target);
}

error::Result<bool> uninstall_bundle(const fs::path& device_dir, std::string_view bundle_id, bool keep_data) {
  auto removed = remove_bundle(device_dir, bundle_id);
  // When the app wasn't installed this returns false and leaves any data container alone, even
  // without keep_data.
  if (!removed.ok() || !*removed || keep_data) return removed;
  std::error_code ec;
  if (auto data = find_data_container(device_dir, bundle_id)) fs::remove_all(*data, ec);
  return true;
}

// Holds an exclusive lock between processes for a read-change-write of the state. flock belongs to
// the open file, so a second StateLock for the same device blocks even within one process: code
// that holds one must not call launch_app or show_browser.
StateLock::StateLock(const fs::path& device_dir) {
  std::error_code ec;
  fs::create_directories(state_dir(device_dir), ec);
  // The lock has its own file because write_state replaces state.json by rename, and a lock on the
  // replaced file would no longer exclude anyone who opens the new one. O_CLOEXEC keeps a launched
  // app from inheriting the descriptor and with it the lock.
  fd_.reset(::open((state_dir(device_dir) / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd_) ::flock(fd_.get(), LOCK_EX);
}

// Checks each field on its own, so a missing or wrongly typed one keeps its default while the rest
// still load. Running entries whose pid isn't an integer are dropped.
DeviceState read_state(const fs::path& device_dir) {
  DeviceState state;
  auto doc = kelmora::json::parse_nlohmann(read_text(state_dir(device_dir) / "state.json"), false);
  if (!doc.is_object()) return state;
  if (doc.contains("appearance") && doc["appearance"].is_string()) state.appearance = doc["appearance"];
  if (doc.contains("pasteboard") && doc["pasteboard"].is_string()) state.pasteboard = doc["pasteboard"];
  if (doc.contains("foreground") && doc["foreground"].is_object()) state.foreground = doc["foreground"];
  if (doc.contains("running") && doc["running"].is_object()) {
    for (const auto& [id, pid] : doc["running"].items())
      if (pid.is_number_integer()) state.running[id] = pid.get<long>();
  }
  return state;
}

error::Status write_state(const fs::path& device_dir, const DeviceState& state) {
  nlohmann::json doc = {{"appearance", state.appearance},
                        {"pasteboard", state.pasteboard},
                        {"foreground", state.foreground},
                        {"running", state.running}};
  // The temporary has a fixed name, so two writers at once would share it; callers that change the
  // state hold StateLock. The rename stays within one directory, so readers find either the old
  // document or the new one, never half of it.
  const fs::path path = state_dir(device_dir) / "state.json", temporary = state_dir(device_dir) / "state.json.new";
  std::error_code ec;
  fs::create_directories(state_dir(device_dir), ec);
  {
    // The enclosing block closes the stream before the rename, so buffered text has left the
    // stream by then.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << kelmora::json::dump(doc, kelmora::json::InvalidUtf8::replace);
    if (!out) return error::Error("Unable to write " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) return error::system_error(ec.value(), "replace " + path.string());
  return {};
}

// Logging is best effort: a file that can't be opened drops the record and the caller isn't told.
void append_log(const fs::path& device_dir, const LogRecord& record) {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  char fraction[16];
  // Drops the nanoseconds to microseconds and keeps the part below a second: 1700000000123456789
  // gives ".123456+0000". The fixed offset is right because the time was split with gmtime_r.
  std::snprintf(fraction, sizeof fraction, ".%06lld+0000", static_cast<long long>((ns / 1000) % 1'000'000));
  // machTimestamp holds wall-clock nanoseconds since the Unix epoch despite its name; read_log
  // compares since_ns against it, so both must use that clock.
  nlohmann::ordered_json line = {{"timestamp", std::string(stamp) + fraction},
                                 {"machTimestamp", ns},
                                 {"messageType", record.level},
                                 {"processImagePath", record.process_path},
                                 {"processID", record.pid},
                                 {"subsystem", record.subsystem},
                                 {"category", record.category},
                                 {"eventMessage", record.message},
                                 {"formatString", "%{public}s"}};
  const std::string text = kelmora::json::dump(line, kelmora::json::InvalidUtf8::replace) + "\n";
  std::error_code ec;
  fs::create_directories(log_path(device_dir).parent_path(), ec);
  // The line is built in full, newline included, and handed to one write. O_APPEND places it at
  // the file's current end, so processes logging together don't overwrite each other.
  fd::UniqueFd log(::open(log_path(device_dir).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!log) return;
  [[maybe_unused]] auto n = ::write(log.get(), text.data(), text.size());
}

fs::path log_file(const fs::path& device_dir) { return log_path(device_dir); }

std::vector<nlohmann::ordered_json> read_log(const fs::path& device_dir, std::int64_t since_ns) {
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(log_path(device_dir));
  for (std::string line; std::getline(in, line);) {
    auto record = kelmora::json::parse_ordered(line, false);
    // Lines that aren't JSON objects are skipped, so one damaged record doesn't hide the others.
    if (!record.is_object()) continue;
    auto stamp = record.find("machTimestamp");
    // The bound is inclusive: a record stamped exactly since_ns is returned. Records without an
    // integer stamp are left out.
    if (stamp == record.end() || !stamp->is_number_integer() || stamp->get<std::int64_t>() < since_ns) continue;
    out.push_back(std::move(record));
  }
  return out;
}

fs::path simapp_program() { return platform_root() / "usr/libexec/kelmora-simapp"; }

fs::path camera_view_path(const fs::path& device_dir, long pid) {
  return data_dir(device_dir) / ("camera-" + std::to_string(pid) + ".bgra");
}

void springboard_log(const fs::path& device_dir, const std::string& category, const std::string& message,
                     const std::string& level) {
  const auto host = kelmora::json::parse_nlohmann(read_text(device_dir / "host.json"), false);
  // The record carries the pid found in host.json, or 0 when that file is missing or has no
  // integer pid.
  const long pid = host.is_object() && host.contains("pid") && host["pid"].is_number_integer() ? host["pid"].get<long>() : 0;
  append_log(device_dir, {"/System/Library/CoreServices/SpringBoard.app/SpringBoard", pid, "com.apple.springboard", category,
                          level, message});
}

// Turns settings meant for the app into environment changes. SIMCTL_CHILD_FOO=1 yields two
// entries: SIMCTL_CHILD_FOO with no value and FOO with "1".
std::vector<std::pair<std::string, std::optional<std::string>>> app_environment(const env::Snapshot& settings) {
  constexpr std::string_view kPrefix = "SIMCTL_CHILD_";
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [name, value] : settings) {
    if (!name.starts_with(kPrefix)) continue;
    out.emplace_back(name, std::nullopt);
    // A variable named exactly SIMCTL_CHILD_ would give an empty name, so only its first entry is
    // made.
    if (name.size() > kPrefix.size()) out.emplace_back(name.substr(kPrefix.size()), value);
  }
  return out;
}

namespace {

// Spawns the shared simapp program, not the bundle's own executable; the bundle is passed as an
// argument and its executable path appears only as argument zero. The caller records the pid.
error::Result<long> start_app(const fs::path& device_dir, const std::string& udid, const AppBundle& app,
                              const LaunchOptions& options) {
  std::vector<std::string> args{"--udid", udid, "--device-dir", device_dir.string(), "--bundle", app.path.string()};
  if (!options.url.empty()) args.insert(args.end(), {"--url", options.url});
  // Standard input reads as empty, and both outputs append, so a relaunch onto the same paths
  // keeps the earlier text. The lambda refers to options, which must outlive the spawn.
  const auto place_streams = [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions, 1, options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(actions, 2, options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  };
  auto home = data_container(device_dir, app.bundle_id);
  if (!home.ok()) return std::move(home).error();
  auto environment = app_environment(*env::snapshot());
  // HOME points at the app's data container, created here on first launch. It goes last, after any
  // HOME that SIMCTL_CHILD_HOME produced.
  environment.emplace_back("HOME", home->string());
  auto pid = process::spawn(simapp_program().string(), args,
                            {.setup = place_streams,
                             .new_session = true,
                             .argument_zero = (app.path / app.executable).string(),
                             .environment = std::move(environment)});
  if (!pid.ok()) return error::Error(std::strerror(pid.error().code));
  return static_cast<long>(*pid);
}

}  // namespace

// Brings an app to the foreground, starting it only when its recorded pid is no longer running.
// The lock spans the check and the write, so two simultaneous launches of one app can't both start
// it. For an app already running, the stdout and stderr options have no effect and a URL reaches
// it only through the foreground record.
error::Result<long> launch_app(const fs::path& device_dir, const std::string& udid, const AppBundle& app,
                               const LaunchOptions& options) {
  StateLock lock(device_dir);
  auto state = read_state(device_dir);
  long pid = 0;
  if (auto running = state.running.find(app.bundle_id);
      running != state.running.end() && process::running(running->second)) {
    pid = running->second;
  } else {
    auto started = start_app(device_dir, udid, app, options);
    if (!started.ok()) return std::move(started).error();
    pid = *started;
    // Replaces the entry of a process that has ended; such entries otherwise stay in the state, so
    // a recorded pid alone doesn't mean the app is running.
    state.running[app.bundle_id] = pid;
    springboard_log(device_dir, "Launch", "Launched " + app.bundle_id + " (pid " + std::to_string(pid) + ")");
  }
  state.foreground = {{"kind", "app"}, {"bundleId", app.bundle_id}, {"url", options.url}};
  if (auto written = write_state(device_dir, state); !written.ok()) return error::Error(written.error().to_string());
  return pid;
}

error::Status show_browser(const fs::path& device_dir, const std::string& url) {
  StateLock lock(device_dir);
  auto state = read_state(device_dir);
  std::string shown = url;
  // An empty URL means "show the browser as it was": with the browser in front on a page, that
  // page stays. With an app in front, the page becomes empty.
  if (shown.empty() && state.foreground.is_object() && state.foreground.value("kind", "") == "browser")
    shown = state.foreground.value("url", "");
  state.foreground = {{"kind", "browser"}, {"url", shown}};
  return write_state(device_dir, state);
}

// Routes a URL by its scheme: an installed app that claims it wins, even for http, then the
// browser takes http and https. An empty optional means that nothing handles the URL, which is
// distinct from a failed launch.
error::Result<std::optional<std::string>> open_url(const fs::path& device_dir, const std::string& udid,
                                                   const std::string& url, std::string_view browser) {
  const auto colon = url.find(':');
  const std::string scheme = text::ascii_lower(colon == std::string::npos ? "" : url.substr(0, colon));
  if (auto app = scheme.empty() ? std::nullopt : app_for_scheme(device_dir, scheme)) {
    auto launched = launch_app(device_dir, udid, *app, {.url = url});
    if (!launched.ok()) return std::move(launched).error();
    springboard_log(device_dir, "URLs", "Opened " + url + " in " + app->bundle_id);
    return std::optional<std::string>(app->bundle_id);
  }
  if (scheme != "http" && scheme != "https") return std::optional<std::string>();
  if (auto shown = show_browser(device_dir, url); !shown.ok()) return error::Error(shown.error().to_string());
  springboard_log(device_dir, "URLs", "Opened " + url + " in " + std::string(browser));
  return std::optional<std::string>(std::string(browser));
}

}  // namespace kelmora::platform::devicehost::apps
