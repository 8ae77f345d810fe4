#pragma once
// Named gesture presets (scrolls and edge swipes) as a drag between two normalized points.
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::batch {

struct GestureCoordinates {
  double start_x;
  double start_y;
  double end_x;
  double end_y;
  std::uint64_t default_duration_ms;
  bool operator==(const GestureCoordinates&) const = default;
};

//! "scroll-up", "scroll-down", "scroll-left", "scroll-right" span the middle of the display over
//! `delta` (0.45 when absent, clamped to 0.05..0.95), 500 ms; "swipe-from-{top,left,right,
//! bottom}-edge" run from 0.02 to 0.98 across the display, 300 ms. Names match exactly; any
//! other is BadRequest "Unsupported gesture preset `{}`.".
error::AppResult<GestureCoordinates> normalized_gesture_coordinates(std::string_view preset, std::optional<double> delta);

}  // namespace kelmora::batch

namespace kelmora::api::routes {
// Callers name it api::routes::normalized_gesture_coordinates.
using batch::normalized_gesture_coordinates;
}  // namespace kelmora::api::routes
