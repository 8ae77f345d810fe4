#pragma once
// Characters and edge words as the HID values the native input takes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelmora::batch {

struct HidKey {
  std::uint16_t usage;  //!< USB HID keyboard-page usage
  bool shift;           //!< shift must be held
  bool operator==(const HidKey&) const = default;
};

//! The key of one character on a US keyboard layout: letters, digits, the ASCII punctuation,
//! tab, line feed and carriage return, space. None for every other character.
std::optional<HidKey> hid_for_character(char32_t character);

//! "none" 0, "left" 1, "top" 2, "bottom" 3, "right" 4, after trimming white space and folding
//! ASCII case; none for any other word.
std::optional<std::uint32_t> edge_name_to_hid_value(std::string_view edge);

}  // namespace kelmora::batch

namespace kelmora::api::routes {
// Callers name them api::routes::hid_for_character and api::routes::edge_name_to_hid_value.
using batch::hid_for_character;
using batch::edge_name_to_hid_value;
}  // namespace kelmora::api::routes
