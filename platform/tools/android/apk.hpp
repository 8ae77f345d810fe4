#pragma once
// The simulated platform's APK: a zip archive holding AndroidManifest.json
//   {"package": "com.example.app", "label": "Example", "activity": ".MainActivity",
//    "versionCode": 1, "versionName": "1.0", "schemes": ["example"]}
// ("package" required; "label" defaults to the package, "activity" to ".MainActivity") and
// optionally Scene.json (platform/devicehost/SCENE.md). Installing one makes an app bundle of
// the device's data directory (device_apps.hpp), so the device shows, launches and lists it
// like any app.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "platform/devicehost/device_apps.hpp"

namespace kelmora::platform::tools::android {

struct Apk {
  std::string package;
  std::string label;
  std::string activity;  //!< as the manifest writes it (".MainActivity" or a full class name)
  std::string version_name;
  long version_code = 1;
  std::vector<std::string> schemes;
  nlohmann::json manifest;
  std::string scene;  //!< Scene.json's text, if any
};

error::Result<Apk> read_apk(const std::filesystem::path& path);
//! Installs (or replaces) the app on the device in `device_dir`.
error::Status install_apk(const std::filesystem::path& device_dir, const Apk& apk, const std::filesystem::path& source);
//! The installed app's launcher activity in full form ("com.example.app.MainActivity").
std::string launcher_activity(const devicehost::apps::AppBundle& app);
//! The full class name of `activity` of `package` (".Main" becomes "<package>.Main").
std::string full_activity(const std::string& package, const std::string& activity);
//! Ends the app's process, if it runs, and takes it out of the front.
void stop_app(const std::filesystem::path& device_dir, const std::string& package);

}  // namespace kelmora::platform::tools::android
