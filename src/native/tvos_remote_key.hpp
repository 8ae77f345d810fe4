#pragma once
// The end of a touch on an Apple TV simulator as one remote-control key press.
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::native::bridge {

//! Trimmed and ASCII lower-cased: "began", "moved", "down" give none; "ended", "cancelled",
//! "up" give HID usage 40 (Return); any other word is `BadRequest`.
error::AppResult<std::optional<std::uint16_t>> tvos_remote_key_for_touch_phase(std::string_view phase);

}  // namespace kelmora::native::bridge
