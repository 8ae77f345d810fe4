#pragma once
// What a simulated device keeps about apps, its pasteboard, its appearance and its log, under
// its data directory (so erasing the device forgets all of it):
//   data/Containers/Bundle/Application/<GUID>/<Name>.app   installed bundles (Info.plist, Scene.json)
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
};

//! Reads a bundle directory; fails without an Info.plist naming a CFBundleIdentifier.
error::Result<AppBundle> read_bundle(const fs::path& app_dir);

//! Installed apps, ordered by name.
std::vector<AppBundle> installed_apps(const fs::path& device_dir);
std::optional<AppBundle> installed_app(const fs::path& device_dir, std::string_view bundle_id);
//! The installed app that claims the URL scheme (compared lower-cased).
std::optional<AppBundle> app_for_scheme(const fs::path& device_dir, std::string_view scheme);

//! Copies the bundle into a new container, replacing an installed app of the same identifier.
error::Result<AppBundle> install_bundle(const fs::path& device_dir, const fs::path& source);
//! Removes the app's container; false when it was not installed.
error::Result<bool> uninstall_bundle(const fs::path& device_dir, std::string_view bundle_id);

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

//! The app program the simulated launcher starts: <platform root>/usr/libexec/kelmora-simapp.
fs::path simapp_program();

}  // namespace kelmora::platform::devicehost::apps
