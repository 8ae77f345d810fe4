#pragma once
// Apple TV simulators take no direct touch: a touch-like movement becomes one remote key.
#include <cstdint>
#include <span>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::control {

//! HID keyboard usages of the remote keys.
inline constexpr std::uint16_t kHidEnter = 40;
inline constexpr std::uint16_t kHidRightArrow = 79;
inline constexpr std::uint16_t kHidLeftArrow = 80;
inline constexpr std::uint16_t kHidDownArrow = 81;
inline constexpr std::uint16_t kHidUpArrow = 82;

//! Enter when the movement stays below 0.03 on both axes, else the arrow of the larger axis
//! (a tie goes to the horizontal one).
std::uint16_t tvos_remote_key_for_movement(double dx, double dy);

//! One recorded touch event: its phase word and normalized point.
struct TouchEventPoint {
  std::string_view phase;
  double x;
  double y;
};

//! The remote key of a touch sequence: "began"/"down" moves the anchor, "moved" goes on,
//! "ended"/"cancelled"/"up" ends it at that event (phases trimmed, ASCII case folded); without
//! an end the last event's point is used. Points are clamped to 0..1. BadRequest "Touch
//! sequence requires events." for none, the phase message for another word.
error::AppResult<std::uint16_t> tvos_touch_sequence_key(std::span<const TouchEventPoint> events);

}  // namespace kelmora::control

// Callers name it api::routes::tvos_touch_sequence_key.
namespace kelmora::api::routes {
using control::tvos_touch_sequence_key;
}  // namespace kelmora::api::routes
