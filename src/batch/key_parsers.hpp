#pragma once
// Key names, key lists and modifier lists of the command line's key steps, as HID keyboard
// usages and the modifier mask.
#include <cstdint>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace kelmora::batch {

//! A decimal u16 usage, one character, or a key name ("enter", "tab", "arrow-up", …); else
//! "Unsupported key `{}`." with the text as given.
error::AppResult<std::uint16_t> parse_hid_key(std::string_view text);

//! Comma-separated keys, entries trimmed and empty ones skipped; at least one is required.
error::AppResult<std::vector<std::uint16_t>> parse_key_list(std::string_view text);

//! Comma-separated modifier names ORed into the mask (shift 0x1, control 0x2, option 0x4,
//! command 0x8, caps lock 0x10); the empty text gives 0.
error::AppResult<std::uint32_t> parse_modifier_mask(std::string_view text);

}  // namespace kelmora::batch
