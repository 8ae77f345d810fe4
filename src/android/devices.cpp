/*
 * Interprets what the SDK tools print about emulators and builds the device records shown to
 * clients. The id functions convert between AVD names and prefixed ids, the parsers turn tool
 * output into names and serials, and the port functions link an AVD's place in the list, or its
 * serial, to a console port. The AVD's data directory comes from environment settings and its ini
 * file, and device_record joins such results into one JSON object. No state is kept between calls.
 */
#include "android/devices.hpp"

#include <cmath>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "android/sdk_tools.hpp"
#include "env/settings.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::android {

namespace fs = std::filesystem;
using error::AppError;
using nlohmann::json;

namespace {

// 5554 + 2 × 29990 = 65534, the last even port that fits 16 bits; the emulator's adb port, one
// higher, is then 65535. Index 29991 would need 65536.
constexpr std::size_t kLargestAvdIndex = 29990;

// Takes code points, not bytes: 0x80 to 0x9F are the C1 controls, while the same values as bytes
// occur inside ordinary UTF-8 characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether the AVD name part of an id is one the service can use.
bool acceptable_avd_name(std::string_view name) {
  // The name becomes part of file names in avd_dir, where a slash would lead into another
  // directory.
  if (name.find('/') != std::string_view::npos) return false;
  bool visible = false;
  for (std::size_t at = 0; at < name.size();) {
    const text::Utf8Unit unit = text::decode_utf8(name, at);
    if (!unit.valid || is_control(unit.code_point)) return false;
    // One character that is not white space is enough: "my avd" passes, while a name of spaces
    // only is refused.
    if (!text::is_unicode_space(unit.code_point)) visible = true;
    at += unit.length;
  }
  return visible;
}

// The value of a setting that is set and not empty.
std::optional<fs::path> directory_setting(std::string_view name) {
  auto value = env::get(name);
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

// JSON has no notation for NaN or infinity.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

error::AppResult<std::string> avd_from_id(std::string_view id) {
  if (id.starts_with(kAndroidIdPrefix)) {
    const std::string_view name = id.substr(kAndroidIdPrefix.size());
    if (acceptable_avd_name(name)) return std::string(name);
  }
  // A missing prefix and a refused name both end here. The id may have been refused for bytes that
  // are not UTF-8, so it is converted before it enters the message.
  return AppError::bad_request(fmt::format("Invalid Android emulator id `{}`.", text::utf8_lossy(id)));
}

std::string android_device_id(std::string_view avd_name) { return std::string(kAndroidIdPrefix) + std::string(avd_name); }

std::vector<std::string> parse_avd_list(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : output_lines(output)) {
    std::string name = trimmed(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> parse_online_emulator_serials(std::string_view output) {
  std::vector<std::string> serials;
  for (std::string_view line : output_lines(output)) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // Only the first two words count. "emulator-5554 device" is kept, "emulator-5554 offline" is
    // not, and the heading "List of devices attached" fails because its second word is "of".
    while (at < line.size() && fields.size() < 2) {
      while (at < line.size() && text::is_space(line[at])) ++at;
      const std::size_t start = at;
      while (at < line.size() && !text::is_space(line[at])) ++at;
      // Trailing white space leaves an empty word at the end, which must not count as the state.
      if (at > start) fields.push_back(line.substr(start, at - start));
    }
    if (fields.size() == 2 && fields[1] == "device" && fields[0].size() >= 9 && fields[0].starts_with("emulator-"))
      serials.emplace_back(fields[0]);
  }
  return serials;
}

std::optional<std::string> avd_name_from_getprop(std::string_view output) {
  std::string name = trimmed(output);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> avd_name_from_console_reply(std::string_view output) {
  for (std::string_view line : output_lines(output)) {
    std::string name = trimmed(line);
    // A console answer of "test_avd" followed by "OK" gives "test_avd"; a lone "OK" gives none.
    if (!name.empty() && name != "OK") return name;
  }
  return std::nullopt;
}

error::AppResult<std::uint16_t> console_port_for_avd_index(std::size_t index) {
  // Checked before the arithmetic, so the narrowing below cannot lose bits. Index 0 gives 5554 and
  // index 3 gives 5560.
  if (index > kLargestAvdIndex) return AppError::native("Android emulator console port overflowed while deriving ports.");
  return static_cast<std::uint16_t>(5554 + 2 * index);
}

std::optional<std::uint16_t> console_port_from_serial(std::string_view serial) {
  constexpr std::string_view prefix = "emulator-";
  if (!serial.starts_with(prefix)) return std::nullopt;
  const auto port = text::parse_decimal<std::uint16_t>(serial.substr(prefix.size()));
  if (!port.ok()) return std::nullopt;
  return port.value;
}

fs::path avd_home() {
  // This setting names the AVD directory itself, while the ones below name a parent and need a
  // suffix. The directory is not tested for existence.
  if (auto dir = directory_setting("ANDROID_AVD_HOME")) return *dir;
  if (auto dir = directory_setting("ANDROID_USER_HOME")) return *dir / "avd";
  if (auto dir = directory_setting("ANDROID_EMULATOR_HOME")) return *dir / "avd";
  if (auto dir = directory_setting("ANDROID_SDK_HOME")) return *dir / ".android/avd";
  return home_dir() / ".android/avd";
}

fs::path avd_dir(std::string_view avd_name) {
  const fs::path home = avd_home();
  const std::string name(avd_name);
  std::optional<fs::path> relative;
  std::ifstream ini(home / (name + ".ini"));
  // A missing or unreadable ini file ends the loop at once, and the default at the bottom applies.
  for (std::string line; std::getline(ini, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = text::trim(std::string_view(line).substr(0, equals));
    const std::string_view value = text::trim(std::string_view(line).substr(equals + 1));
    if (value.empty()) continue;
    // "path" wins wherever it stands, so it returns immediately, while "path.rel" is only
    // remembered in case no "path" follows.
    if (key == "path") return fs::path(value);
    // With the AVD home /h/.android/avd, the value "avd/test.avd" becomes
    // /h/.android/avd/test.avd. The first such entry is kept.
    if (key == "path.rel" && !relative) relative = home.parent_path() / value;
  }
  if (relative) return *relative;
  return home / (name + ".avd");
}

json device_record(const AndroidDevice& device, const fs::path& data_dir,
                   const error::AppResult<AndroidDisplayMetrics>* metrics) {
  // The values of an emulator that is not running; the block below replaces them when there is a
  // serial.
  json display = {{"displayHeight", 0},     {"displayReady", false}, {"displayStatus", "Boot required"},
                  {"displayWidth", 0},      {"frameSequence", 0},    {"rotationQuarterTurns", 0}};
  if (device.serial) {
    // Stays all zero when `metrics` is null or holds an error, which gives a size of 0 by 0 and
    // `displayReady` false.
    AndroidDisplayMetrics shown{};
    if (metrics && metrics->ok()) shown = metrics->value();
    display["displayWidth"] = finite_or_null(shown.width);
    display["displayHeight"] = finite_or_null(shown.height);
    display["displayReady"] = shown.width > 0 && shown.height > 0;
    display["displayStatus"] = "Ready";
    display["rotationQuarterTurns"] = shown.rotation;
  }
  const std::string id = android_device_id(device.name);
  // The data path goes through utf8_lossy because a file name may hold bytes that are not UTF-8,
  // and nlohmann's `dump` throws on those by default.
  return {
      {"android",
       {{"avdName", device.name},
        {"consolePort", device.console_port},
        {"serial", device.serial ? json(*device.serial) : json(nullptr)}}},
      {"dataPath", text::utf8_lossy(data_dir.string())},
      {"deviceTypeIdentifier", "android-emulator"},
      {"deviceTypeName", "Android Emulator"},
      {"id", id},
      {"isAvailable", true},
      {"isBooted", device.booted},
      {"lastBootedAt", nullptr},
      {"logPath", nullptr},
      {"name", device.name},
      {"platform", "android-emulator"},
      {"privateDisplay", std::move(display)},
      {"runtimeIdentifier", "android"},
      {"runtimeName", "Android"},
      {"state", device.booted ? "Booted" : "Shutdown"},
      {"udid", id},
  };
}

}  // namespace kelmora::android
