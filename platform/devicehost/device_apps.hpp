#pragma once
// What a simulated device keeps about apps, its pasteboard, its appearance and its log, under
// its data directory (so erasing the device forgets all of it):
//   data/Containers/Bundle/Application/<GUID>/<Name>.app   installed bundles (Info.plist, Scene.json)
//   data/Containers/Data/Application/<GUID>                an app's own files (its HOME); the container's
//                                                          metadata plist names the bundle
//   data/Library/KelMora/state.json                        appearance, pasteboard, foreground, running apps
//   data/Library/KelMora/.lock                             held (flock) by every writer
//   data/Library/Logs/system.ndjson                        one log record per line
// The simctl stand-in, the device host and kelmora-simapp all read and write it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "error/result.hpp"
#include "fd/unique_fd.hpp"

namespace kelmora::platform::devicehost::apps {

namespace fs = std::filesystem;

//! An app bundle as its Info.plist and Scene.json describe it.
struct AppBundle {
  fs::path path;
  std::string bundle_id;            //!< CFBundleIdentifier
  std::string name;                 //!< CFBundleDisplayName, else CFBundleName, else the directory name
  std::string executable;           //!< CFBundleExecutable, else the name
  std::vector<std::string> schemes; //!< lower-cased CFBundleURLTypes[].CFBundleURLSchemes[]
  nlohmann::json scene;             //!< Scene.json: {"title", "color": "#rrggbb", "output": [lines]}
  bool system = false;              //!< one of the runtime's own apps (never installed or removed)
};

//! Reads a bundle directory; fails without an Info.plist naming a CFBundleIdentifier.
error::Result<AppBundle> read_bundle(const fs::path& app_dir);

//! The bundles (`*.app` directories that read) directly in `dir`, ordered by name.
std::vector<AppBundle> bundles_in(const fs::path& dir);
//! Installed apps, ordered by name.
std::vector<AppBundle> installed_apps(const fs::path& device_dir);
std::optional<AppBundle> installed_app(const fs::path& device_dir, std::string_view bundle_id);

//! Where the iOS runtime keeps its system apps (Settings, Safari, Photos, …): the overlay's
//! Library/Developer/CoreSimulator/Profiles/Runtimes/iOS.simruntime/Contents/Resources/RuntimeRoot/Applications.
fs::path system_apps_dir();
//! The system apps of the iOS runtime (`system` set), ordered by name.
std::vector<AppBundle> system_apps();
//! The app `bundle_id` names on an iOS device: an installed app, else a system app.
std::optional<AppBundle> launchable_app(const fs::path& device_dir, std::string_view bundle_id);
//! The installed app that claims the URL scheme (compared lower-cased).
std::optional<AppBundle> app_for_scheme(const fs::path& device_dir, std::string_view scheme);

//! Copies the bundle into a new container, replacing an installed app of the same identifier.
error::Result<AppBundle> install_bundle(const fs::path& device_dir, const fs::path& source);
//! The app's data container (the HOME of its processes), made when it has none yet.
error::Result<fs::path> data_container(const fs::path& device_dir, std::string_view bundle_id);
//! Removes everything the app keeps in its data container (none: nothing to remove).
error::Status clear_data_container(const fs::path& device_dir, std::string_view bundle_id);

//! Removes the app's containers (its data container kept with `keep_data`); false when it was
//! not installed.
error::Result<bool> uninstall_bundle(const fs::path& device_dir, std::string_view bundle_id, bool keep_data = false);

struct DeviceState {
  std::string appearance = "light";
  std::string pasteboard;
  //! {"kind": "app", "bundleId"} or {"kind": "browser", "url"}; null on the home screen.
  nlohmann::json foreground;
  std::map<std::string, long> running;  //!< bundle identifier -> pid
};

//! An exclusive lock on the device's app state for as long as it lives.
class StateLock {
 public:
  explicit StateLock(const fs::path& device_dir);
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  fd::UniqueFd fd_;
};

DeviceState read_state(const fs::path& device_dir);
error::Status write_state(const fs::path& device_dir, const DeviceState& state);

struct LogRecord {
  std::string process_path;
  long pid = 0;
  std::string subsystem, category;
  std::string level = "Default";  //!< messageType: "Default", "Info", "Debug", "Error", "Fault"
  std::string message;
};
//! Appends one record (time stamps now) to the device log; one write per line.
void append_log(const fs::path& device_dir, const LogRecord& record);
//! The records written at or after `since_ns` (nanoseconds since the epoch), oldest first.
std::vector<nlohmann::ordered_json> read_log(const fs::path& device_dir, std::int64_t since_ns);
//! The device log's file: one JSON record per line, appended to (for readers that follow it).
fs::path log_file(const fs::path& device_dir);

//! The app program the simulated launcher starts: <platform root>/usr/libexec/kelmora-simapp.
fs::path simapp_program();

//! Where app process `pid` leaves its newest camera picture for the device to draw over its
//! screen: little-endian width and height (u32 each), then BGRA rows.
fs::path camera_view_path(const fs::path& device_dir, long pid);

//! The bundle identifier of the built-in browser.
inline constexpr const char* kBrowserBundleId = "com.apple.mobilesafari";
//! The package of the built-in browser of an Android device (the same browser page).
inline constexpr const char* kAndroidBrowserPackage = "com.android.chrome";

//! Appends a record of the system shell (SpringBoard: the device host's process, as host.json
//! names it) to the device log.
void springboard_log(const fs::path& device_dir, const std::string& category, const std::string& message,
                     const std::string& level = "Default");

struct LaunchOptions {
  std::string stdout_path = "/dev/null";  //!< where a newly started app's output goes
  std::string stderr_path = "/dev/null";
  std::string url = {};                   //!< the URL the app is opened with, if any
};

//! The environment changes a launched app gets from its launcher's `settings`: each
//! `SIMCTL_CHILD_<NAME>` becomes `<NAME>`, and the prefixed settings themselves are removed.
std::vector<std::pair<std::string, std::optional<std::string>>> app_environment(const env::Snapshot& settings);

//! Launches `app` on the device unless it runs already, and brings it to the front (state.json).
//! A new process is kelmora-simapp in a session of its own, under the argument vector of the
//! app: argument zero is the bundle's executable path; its environment is the launcher's with
//! `app_environment` applied (so `simctl launch` and the device host's own launches pass
//! `SIMCTL_CHILD_` settings as the real tool does). Returns the app's pid; fails with the
//! system error text when the program cannot be started or the state not written.
error::Result<long> launch_app(const fs::path& device_dir, const std::string& udid, const AppBundle& app,
                               const LaunchOptions& options = {});

//! Brings the built-in browser to the front with `url` (none: the page it shows already, else a
//! blank one).
error::Status show_browser(const fs::path& device_dir, const std::string& url = {});

//! Opens `url` as the system does: the installed app that claims its scheme (launched with the
//! URL), else the built-in browser (`browser`) for http and https. The bundle identifier of what opened
//! it, none when nothing can; fails as `launch_app` does.
error::Result<std::optional<std::string>> open_url(const fs::path& device_dir, const std::string& udid,
                                                   const std::string& url, std::string_view browser = kBrowserBundleId);

}  // namespace kelmora::platform::devicehost::apps
