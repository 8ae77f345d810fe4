#pragma once
// The encodings of the input operations of `AndroidBridge` (android/bridge.hpp): normalized
// points to display pixels, touch phases, HID keyboard usages to typed characters and Android
// key codes, and text for the device's `input text` command. Nothing here runs a tool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::android {

//! HID modifier bits.
inline constexpr std::uint32_t kModifierShift = 0x1;
inline constexpr std::uint32_t kModifierControl = 0x2;
inline constexpr std::uint32_t kModifierOption = 0x4;
inline constexpr std::uint32_t kModifierCommand = 0x8;
inline constexpr std::uint32_t kModifierCapsLock = 0x10;

//! Android key codes sent by number.
inline constexpr std::uint16_t kKeyHome = 3;
inline constexpr std::uint16_t kKeyBack = 4;
inline constexpr std::uint16_t kKeyPower = 26;
inline constexpr std::uint16_t kKeyAppSwitch = 187;

//! The pixel of normalized `value` on an axis of `size` pixels: round((size - 1) × clamp(value,
//! 0, 1)), halves away from zero, saturated to 0..2^32-1; NaN gives 0.
std::uint32_t normalized_to_pixel(double value, double size);

//! The console's buttons value of a touch phase (white space trimmed, any letter case): 1 for
//! "began", "moved", "down"; 0 for "ended", "cancelled", "up"; none for anything else.
std::optional<int> touch_buttons(std::string_view phase);

//! The character a usage types when no control, option or command is held: letters (upper case
//! with exactly one of shift and caps lock), digits and punctuation (shifted with shift); none
//! for keys that are not characters.
std::optional<char> typed_character(std::uint16_t usage, std::uint32_t modifiers);

//! The Android key code of a usage: letters, the key table, F1-F12; any other usage unchanged.
std::uint16_t android_key_code(std::uint16_t usage);

//! "input keycombination" with the held modifiers' codes (control 113, option 57, shift 59,
//! command 117, in that order) and `code`; none when none of them is held.
std::optional<std::string> key_combination_command(std::uint32_t modifiers, std::uint16_t code);

//! `text` as the words of successive `input text` calls, before quoting: a space is "%s", every
//! other byte stays. The device reads every "%s" as a space, so a "%" followed by an "s" in the
//! text ends one piece and the "s" starts the next. Empty text is one empty piece.
std::vector<std::string> input_text_pieces(std::string_view text);

}  // namespace kelmora::android
