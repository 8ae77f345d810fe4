/*
 * Carries input from normalized points, touch phases and HID keyboard usages to an Android
 * emulator. The free functions only compute pixels, characters, key codes and command words; the
 * `AndroidBridge` methods turn an id into an adb serial, call them and run the result. Touches go
 * to the emulator's console port one event at a time, while swipes, keys and text go through `adb
 * shell input`. A key is first tried as a typed character, then as a combination with its
 * modifiers, then as a bare key code.
 */
#include "android/input.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "android/bridge.hpp"
#include "android/console.hpp"
#include "android/devices.hpp"
#include "android/sdk_tools.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::android {

using error::AppError;

namespace {

// A lock or side button held longer than this is pressed again when the hold ends.
constexpr std::uint32_t kLongPressMs = 500;

struct Character {
  char plain;
  char shifted;
};

// The characters of HID usages 30 to 56 (0 where the usage types none).
constexpr Character kCharacters[] = {
    {'1', '!'}, {'2', '@'}, {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'}, {'7', '&'}, {'8', '*'}, {'9', '('},
    {'0', ')'}, {0, 0},     {0, 0},     {0, 0},     {0, 0},     {' ', ' '}, {'-', '_'}, {'=', '+'}, {'[', '{'},
    {']', '}'}, {'\\', '|'}, {0, 0},    {';', ':'}, {'\'', '"'}, {'`', '~'}, {',', '<'}, {'.', '>'}, {'/', '?'},
};

// The Android key codes of HID usages 30 to 82 (0 where the usage has no entry).
constexpr std::uint16_t kKeyCodes[] = {
    8,   9,  10, 11, 12, 13, 14, 15, 16, 7,   // 30-39: 1-9, 0
    66,  111, 67, 61, 62, 69, 70, 71, 72, 73,  // 40-49: return, escape, backspace, tab, space, - = [ ] backslash
    0,   74, 75, 68, 55, 56, 76, 115,          // 50-57: (none) ; ' ` , . / caps lock
    0,   0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0,  // 58-72
    124, 122, 92, 112, 123, 93, 22, 21, 20, 19,            // 73-82: insert … up arrow
};
// `android_key_code` indexes the table with usage - 30 for usages up to 82, so it needs exactly 53
// entries; a dropped or added number would shift every later key.
static_assert(std::size(kKeyCodes) == 82 - 30 + 1);

}  // namespace

std::uint32_t normalized_to_pixel(double value, double size) {
  if (std::isnan(value)) return 0;
  const double pixel = std::round((size - 1) * std::clamp(value, 0.0, 1.0));
  // Written as a negation so that a NaN product also ends here, along with the negative one that a
  // size of 0 gives.
  if (!(pixel > 0)) return 0;
  // Converting a double beyond the target's range is undefined behaviour, so the limit is applied
  // before the cast.
  if (pixel >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(pixel);
}

// "moved" gives the same 1 as "began": the button stays down between the two ends of a gesture,
// which makes the positions in between a drag.
std::optional<int> touch_buttons(std::string_view phase) {
  const std::string word = text::ascii_lower(text::trim_unicode(phase));
  if (word == "began" || word == "moved" || word == "down") return 1;
  if (word == "ended" || word == "cancelled" || word == "up") return 0;
  return std::nullopt;
}

std::optional<char> typed_character(std::uint16_t usage, std::uint32_t modifiers) {
  // With one of these held the key is a shortcut, not text; returning none makes `send_key` go on
  // to key codes.
  if (modifiers & (kModifierControl | kModifierOption | kModifierCommand)) return std::nullopt;
  if (usage >= 4 && usage <= 29) {
    // Shift and caps lock cancel out: usage 4 is 'A' with either one and 'a' with both or neither.
    const bool upper = ((modifiers & kModifierShift) != 0) != ((modifiers & kModifierCapsLock) != 0);
    return static_cast<char>((upper ? 'A' : 'a') + (usage - 4));
  }
  if (usage >= 30 && usage <= 56) {
    const Character& c = kCharacters[usage - 30];
    // Return, escape, backspace and tab (40 to 43) and usage 50 stop here, so `send_key` sends
    // them by code. Caps lock plays no part in this range; usage 31 becomes '@' only with shift.
    if (c.plain == 0) return std::nullopt;
    return (modifiers & kModifierShift) ? c.shifted : c.plain;
  }
  return std::nullopt;
}

std::uint16_t android_key_code(std::uint16_t usage) {
  if (usage >= 4 && usage <= 29) return static_cast<std::uint16_t>(usage + 25);
  // A 0 in the table means no entry and falls through. That is how F1 to F12 (58 to 69), which lie
  // inside the table's range, reach the next line: 58 + 73 = 131 for F1.
  if (usage >= 30 && usage <= 82 && kKeyCodes[usage - 30] != 0) return kKeyCodes[usage - 30];
  if (usage >= 58 && usage <= 69) return static_cast<std::uint16_t>(usage + 73);
  return usage;
}

std::optional<std::string> key_combination_command(std::uint32_t modifiers, std::uint16_t code) {
  // The mask covers shift, control, option and command but not caps lock (0x10), so caps lock
  // alone makes no combination.
  if ((modifiers & 0xF) == 0) return std::nullopt;
  std::string command = "input keycombination";
  if (modifiers & kModifierControl) command += " 113";
  if (modifiers & kModifierOption) command += " 57";
  if (modifiers & kModifierShift) command += " 59";
  if (modifiers & kModifierCommand) command += " 117";
  return command + " " + std::to_string(code);
}

// "a b" gives the one piece "a%sb", while "5%s" gives "5%" and "s", which the device types one
// after the other as the literal text.
std::vector<std::string> input_text_pieces(std::string_view text) {
  std::vector<std::string> pieces(1);
  char previous = 0;
  for (char c : text) {
    // `previous` holds the source character, not what was written, so the "%s" put in for a space
    // causes no split: " s" stays one piece, "%ss".
    if (previous == '%' && c == 's') pieces.emplace_back();
    if (c == ' ') pieces.back() += "%s";
    else pieces.back() += c;
    previous = c;
  }
  return pieces;
}

error::AppResult<AndroidDisplayMetrics> AndroidBridge::read_display_metrics(const std::string& serial) const {
  if (options_.display_metrics) return options_.display_metrics(serial);
  return display_metrics_for_serial(serial);
}

// Mirrors the choice in `read_display_metrics`. The two hooks are tested separately, so setting
// just one would read from one source and forget in another.
void AndroidBridge::forget_display_metrics(const std::string& serial) const {
  if (options_.forget_display_metrics)
    options_.forget_display_metrics(serial);
  else
    invalidate_display_metrics_for_serial(serial);
}

// Sends one event per call; a gesture is a run of calls from "began" to "ended". On a 1080 by 2400
// display, "began" at (0.5, 1.0) sends `event mouse 540 2399 0 1`. The phase is checked after the
// metrics are read, so an unknown id or unreadable display is reported ahead of a bad phase.
error::AppResult<void> AndroidBridge::send_touch(const std::string& id, std::string_view phase, double x,
                                                 double y) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  auto metrics = read_display_metrics(*serial);
  if (!metrics.ok()) return std::move(metrics).error();
  const std::uint32_t px = normalized_to_pixel(x, metrics->width);
  const std::uint32_t py = normalized_to_pixel(y, metrics->height);
  const auto buttons = touch_buttons(phase);
  if (!buttons)
    return AppError::bad_request("`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`.");
  const auto port = console_port_from_serial(*serial);
  if (!port)
    return AppError::native(fmt::format("Android emulator serial `{}` does not expose a console port.", *serial));
  return run_android_console_command(*port, fmt::format("event mouse {} {} 0 {}", px, py, *buttons));
}

// The whole gesture is one `input swipe` command, so unlike `send_touch` it needs no console port.
error::AppResult<void> AndroidBridge::send_swipe(const std::string& id, double start_x, double start_y, double end_x,
                                                 double end_y, std::uint64_t duration_ms) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  auto metrics = read_display_metrics(*serial);
  if (!metrics.ok()) return std::move(metrics).error();
  const auto x = [&](double v) { return std::to_string(normalized_to_pixel(v, metrics->width)); };
  const auto y = [&](double v) { return std::to_string(normalized_to_pixel(v, metrics->height)); };
  auto output = run_adb({"-s", *serial, "shell", "input", "swipe", x(start_x), y(start_y), x(end_x), y(end_y),
                         std::to_string(duration_ms)});
  if (!output.ok()) return std::move(output).error();
  return {};
}

error::AppResult<void> AndroidBridge::send_key(const std::string& id, std::uint16_t usage,
                                               std::uint32_t modifiers) const {
  // `type_text_adb` resolves the id itself, so the lookup below is only for keys that type no
  // character.
  if (auto character = typed_character(usage, modifiers)) return type_text_adb(id, std::string(1, *character));
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  const std::uint16_t code = android_key_code(usage);
  // Shift with return (usage 40) types no character and has code 66, so this runs `input
  // keycombination 59 66`. An error here is dropped, and the result of the plain press is the one
  // reported.
  if (auto combination = key_combination_command(modifiers, code)) {
    // Images whose input command has no key combinations get the key alone.
    if (run_adb({"-s", *serial, "shell", *combination}).ok()) return {};
  }
  return press_android_key(*serial, code);
}

error::AppResult<void> AndroidBridge::type_text_adb(const std::string& id, std::string_view text) const {
  if (auto refused = refuse_tool_text(text)) return std::move(*refused);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // `adb shell` hands its arguments to a shell on the device, so each piece is quoted to keep
  // characters such as ";" or "$" as text. Pieces go in order, and a failure leaves the earlier
  // ones already typed.
  for (const std::string& piece : input_text_pieces(text)) {
    auto output = run_adb({"-s", *serial, "shell", "input", "text", shell_quote(piece)});
    if (!output.ok()) return std::move(output).error();
  }
  return {};
}

// `hold_ms` matters only for the lock and side buttons; home and back ignore it.
error::AppResult<void> AndroidBridge::press_button(const std::string& id, std::string_view button,
                                                   std::uint32_t hold_ms) const {
  if (button == "home") return press_home(id);
  const bool power = button == "lock" || button == "side-button";
  if (button != "back" && !power)
    return AppError::bad_request(fmt::format("Unsupported Android hardware button `{}`.", button));
  if (!power) return press_key_of_id(id, kKeyBack);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  auto pressed = press_android_key(*serial, kKeyPower);
  // A hold of 500 ms or less is one press. With 800, power is pressed, the calling thread sleeps
  // 800 ms and power is pressed again; if the first press fails, its error is returned at once.
  if (!pressed.ok() || hold_ms <= kLongPressMs) return pressed;
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  return press_android_key(*serial, kKeyPower);
}

error::AppResult<void> AndroidBridge::press_key_of_id(const std::string& id, std::uint16_t code) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  return press_android_key(*serial, code);
}

error::AppResult<void> AndroidBridge::press_home(const std::string& id) const { return press_key_of_id(id, kKeyHome); }

// Sends Back without checking for a keyboard. When none is showing, Android treats Back as
// navigation, so call this only while one is open.
error::AppResult<void> AndroidBridge::dismiss_keyboard(const std::string& id) const {
  return press_key_of_id(id, kKeyBack);
}

error::AppResult<void> AndroidBridge::open_app_switcher(const std::string& id) const {
  return press_key_of_id(id, kKeyAppSwitch);
}

error::AppResult<void> AndroidBridge::toggle_appearance(const std::string& id) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  auto mode = run_adb({"-s", *serial, "shell", "cmd uimode night"});
  if (!mode.ok()) return std::move(mode).error();
  // Any answer without "yes", such as one for an automatic mode, counts as light and is switched
  // to night.
  const bool night = text::ascii_lower(*mode).find("yes") != std::string::npos;
  auto set = run_adb({"-s", *serial, "shell", "cmd", "uimode", "night", night ? "no" : "yes"});
  if (!set.ok()) return std::move(set).error();
  return {};
}

// Takes a serial, not an id; callers holding only an id go through `press_key_of_id`.
error::AppResult<void> AndroidBridge::press_android_key(const std::string& serial, std::uint16_t code) const {
  auto output = run_adb({"-s", serial, "shell", "input", "keyevent", std::to_string(code)});
  if (!output.ok()) return std::move(output).error();
  return {};
}

}  // namespace kelmora::android
