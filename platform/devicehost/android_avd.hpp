#pragma once
// The simulated Android SDK's machine state, shared by the Android device host and the SDK
// tool stand-ins (adb, emulator, avdmanager, sdkmanager and the device shell's commands).
//
// Locations, found as the SDK tools find them:
//   Android user home   ANDROID_USER_HOME, else ANDROID_EMULATOR_HOME, else
//                       ANDROID_SDK_HOME/.android, else <home>/.android
//   AVD home            ANDROID_AVD_HOME, else <Android user home>/avd
//   <AVD home>/<name>.ini       "path=<AVD directory>" (and target, encoding)
//   <AVD directory>/config.ini  the AVD's profile, system image and display (key=value)
//   <AVD directory>/userdata-qemu.img, cache.img   the user-data stamp a boot writes (erasing
//                       them wipes the device's apps and settings at the next boot)
//   <AVD directory>/faults.json the device's fault switches (android_host.hpp)
//   <AVD directory>/device/     the device core's directory: events.ndjson, data/ (apps,
//                       clipboard, night mode, log), sdcard/
//   <AVD directory>/emulator.json while an emulator runs it (EmulatorRecord)
//   <AVD directory>/device/host.json while it runs: the host's pid, surface and socket (in the
//                       runtime folder: paths/runtime_sockets.hpp; host_protocol.hpp)
//   <Android user home>/kelmora/calls.ndjson, rules.json   the tools' call log and fault rules
// The SDK itself is the overlay's: <platform root>/Library/Android/sdk, with device profiles in
// cmdline-tools/latest/lib/devices.json and one package.json per installed package.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"

namespace kelmora::platform::devicehost::android {

namespace fs = std::filesystem;

//! HOME, else USERPROFILE, else HOMEDRIVE joined with HOMEPATH, else "/".
fs::path home_dir();
//! <home>/.emulator_console_auth_token
fs::path console_token_path();
fs::path user_home();
fs::path avd_home();
//! Where the tools keep their call log and fault rules: <Android user home>/kelmora.
fs::path tool_state_dir();

//! The overlay's SDK root: <platform root>/Library/Android/sdk.
fs::path sdk_root();
//! The directory of the device shell's commands: <platform root>/Library/Android/device/bin.
fs::path device_bin_dir();
//! The device host program: <platform root>/usr/libexec/kelmora-devicehost.
fs::path device_host_program();
//! The system apps of every emulator, one bundle each (generate_android_sdk.py):
//! <platform root>/Library/Android/device/system/app.
fs::path system_apps_dir();

struct DeviceProfile {
  std::string id;    //!< "pixel_8"
  std::string name;  //!< "Pixel 8"
  std::string oem;   //!< may be empty
  std::string tag;   //!< may be empty
  std::uint32_t width = 0, height = 0;  //!< pixels, natural orientation
  std::uint32_t density = 160;
  double corner_radius = 0;  //!< pixels
};

struct SystemImage {
  std::string package;      //!< "system-images;android-34;google_apis;x86_64"
  std::string location;     //!< relative to the SDK root: "system-images/android-34/google_apis/x86_64"
  std::string version;      //!< the package revision
  std::string description;
  std::uint32_t api_level = 0;
  std::string release;      //!< "14"
  std::string tag, abi;
};

//! One installed SDK package (`<sdk>/<location>/package.json`).
struct SdkPackage {
  std::string path, version, description, location;
};

//! Device profiles in the order avdmanager lists them; an unreadable file gives none.
std::vector<DeviceProfile> device_profiles();
std::optional<DeviceProfile> find_profile(std::string_view id);
//! Every installed package, ordered by path.
std::vector<SdkPackage> installed_packages();
std::vector<SystemImage> system_images();
std::optional<SystemImage> find_system_image(std::string_view package);

//! An exclusive lock on the AVD home for as long as it lives (creating, deleting, claiming).
class AvdHomeLock {
 public:
  AvdHomeLock();
  AvdHomeLock(const AvdHomeLock&) = delete;
  AvdHomeLock& operator=(const AvdHomeLock&) = delete;

 private:
  fd::UniqueFd fd_;
};

//! An AVD as its .ini and config.ini describe it.
struct Avd {
  std::string name;
  fs::path dir;
  std::map<std::string, std::string> config;  //!< config.ini
  std::string value(const std::string& key, const std::string& fallback = {}) const;
  std::uint32_t number(const std::string& key, std::uint32_t fallback) const;
};

//! Whether `name` is a valid AVD name: 1 or more of a-z A-Z 0-9 . _ -.
bool valid_avd_name(std::string_view name);
//! The AVD directory of `name`: the `path=` line of its .ini, else <AVD home>/<name>.avd.
fs::path avd_dir(std::string_view name);
//! The AVDs whose .ini names a directory holding a config.ini, ordered by name (byte order).
std::vector<Avd> list_avds();
std::optional<Avd> find_avd(std::string_view name);
//! Reads the AVD in `dir` (its name from AvdId, else the directory's stem).
error::Result<Avd> read_avd_dir(const fs::path& dir);

struct AvdSpec {
  std::string name;
  DeviceProfile profile;
  SystemImage image;
  std::string sdcard = "512M";
};
//! Writes <name>.ini and <name>.avd/config.ini (replacing an AVD of that name).
error::Result<Avd> create_avd(const AvdSpec& spec);
//! Removes the .ini and the directory.
error::Status delete_avd(const Avd& avd);

//! What a running emulator publishes in <AVD directory>/emulator.json.
struct EmulatorRecord {
  long pid = 0;
  std::string avd;
  std::uint16_t console_port = 0;
  std::uint16_t adb_port = 0;
  std::string gpu;
  //! "offline" (started, adb cannot use it yet), "device" (online), "booted"
  //! (sys.boot_completed is 1).
  std::string stage = "offline";
  std::string serial() const { return "emulator-" + std::to_string(console_port); }
};
std::optional<EmulatorRecord> read_emulator(const fs::path& avd_dir);
//! Written atomically (a reader sees the old record or the new one).
error::Status write_emulator(const fs::path& avd_dir, const EmulatorRecord& record);
void remove_emulator(const fs::path& avd_dir);

struct RunningEmulator {
  Avd avd;
  EmulatorRecord record;
};
//! The emulators whose process runs, in console port order.
std::vector<RunningEmulator> running_emulators();
std::optional<RunningEmulator> emulator_by_serial(std::string_view serial);

//! The device's fault switches (<AVD directory>/faults.json); an object, empty when unreadable.
nlohmann::json read_faults(const fs::path& avd_dir);
//! The device core's directory of an AVD.
inline fs::path device_dir(const fs::path& avd_dir) { return avd_dir / "device"; }
//! A device path (/sdcard/…, /data/local/tmp/…, relative paths from /) in the AVD's storage;
//! none for paths outside them.
std::optional<fs::path> device_storage_path(const fs::path& avd_dir, std::string_view device_path);

//! Reads a whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);

}  // namespace kelmora::platform::devicehost::android
