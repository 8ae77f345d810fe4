#pragma once
// Android emulator ids, AVD names and the readings of the SDK tools' answers about them: the AVD
// list, the online emulators, AVD name queries, console ports, AVD data directories and device
// records. Nothing here runs a tool; `AndroidBridge` does (android/bridge.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace kelmora::android {

//! The first bytes of every Android emulator's device id.
inline constexpr std::string_view kAndroidIdPrefix = "android:";

//! One AVD as the device listing finds it.
struct AndroidDevice {
  std::string name;
  std::optional<std::string> serial;  //!< the running emulator's adb serial
  std::uint16_t console_port = 0;     //!< derived from the AVD's position in the AVD list
  bool booted = false;                //!< exactly when `serial` is present
};

//! A running emulator's display (pixels, quarter turns).
struct AndroidDisplayMetrics {
  double top_left_radius = 0;
  double top_right_radius = 0;
  double bottom_right_radius = 0;
  double bottom_left_radius = 0;
  double width = 0;
  double height = 0;
  std::uint16_t rotation = 0;
};

//! The AVD name of an "android:<name>" id, exactly as written after the prefix. `BadRequest`
//! "Invalid Android emulator id `{}`." unless the name has a character that is not white space,
//! and holds no "/", no control character (NUL included) and no byte that is not UTF-8.
error::AppResult<std::string> avd_from_id(std::string_view id);

//! The device id of an AVD.
std::string android_device_id(std::string_view avd_name);

//! The names that `emulator -list-avds` printed: lines trimmed, blank lines dropped, in order.
std::vector<std::string> parse_avd_list(std::string_view output);

//! The serials of the `adb devices` lines whose state is "device" and whose serial is
//! "emulator-…" (at least 9 bytes), in order.
std::vector<std::string> parse_online_emulator_serials(std::string_view output);

//! The AVD name in a `getprop` answer: the trimmed output when not empty.
std::optional<std::string> avd_name_from_getprop(std::string_view output);

//! The AVD name in an `emu avd name` answer: the first trimmed line that is neither empty nor "OK".
std::optional<std::string> avd_name_from_console_reply(std::string_view output);

//! 5554 + 2 × `index`; `Native` "Android emulator console port overflowed while deriving ports."
//! past index 29990.
error::AppResult<std::uint16_t> console_port_for_avd_index(std::size_t index);

//! The port of an "emulator-<port>" serial (decimal, an optional "+"), or none.
std::optional<std::uint16_t> console_port_from_serial(std::string_view serial);

//! The directory that holds the AVD definitions, as the SDK tools choose it: ANDROID_AVD_HOME,
//! else ANDROID_USER_HOME/avd, ANDROID_EMULATOR_HOME/avd, ANDROID_SDK_HOME/.android/avd (the
//! first that is set and not empty), else <home>/.android/avd.
std::filesystem::path avd_home();

//! The AVD's data directory: the "path=" (else "path.rel=", relative to the AVD home's parent)
//! entry of <avd home>/<name>.ini, else <avd home>/<name>.avd.
std::filesystem::path avd_dir(std::string_view avd_name);

//! The device record of `device` (keys in byte order). `metrics` is the running emulator's
//! display, or the failure to read it (not reported: the record then shows no size).
nlohmann::json device_record(const AndroidDevice& device, const std::filesystem::path& data_dir,
                             const error::AppResult<AndroidDisplayMetrics>* metrics);

//! `value` as a JSON number, or null when it is not finite.
nlohmann::json finite_or_null(double value);

}  // namespace kelmora::android
