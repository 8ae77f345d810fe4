/*
 * Turns a preset name into the start and end points of a drag, as fractions of the display, with a
 * default duration. The scroll presets share one span centred on 0.5, while the edge swipes use
 * fixed points and ignore `delta`.
 */
#include "batch/gesture_presets.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelmora::batch {

error::AppResult<GestureCoordinates> normalized_gesture_coordinates(std::string_view preset, std::optional<double> delta) {
  // Without a delta the span is 0.45, giving lo 0.275 and hi 0.725; the cap of 0.95 keeps the ends
  // at 0.025 and 0.975.
  double span = std::clamp(delta.value_or(0.45), 0.05, 0.95);
  double lo = 0.5 - span / 2, hi = 0.5 + span / 2;
  // "scroll-up" drags the finger downward: the content moves down and shows what is above.
  if (preset == "scroll-up") return GestureCoordinates{0.5, lo, 0.5, hi, 500};
  if (preset == "scroll-down") return GestureCoordinates{0.5, hi, 0.5, lo, 500};
  if (preset == "scroll-left") return GestureCoordinates{lo, 0.5, hi, 0.5, 500};
  if (preset == "scroll-right") return GestureCoordinates{hi, 0.5, lo, 0.5, 500};
  if (preset == "swipe-from-top-edge") return GestureCoordinates{0.5, 0.02, 0.5, 0.98, 300};
  if (preset == "swipe-from-left-edge") return GestureCoordinates{0.02, 0.5, 0.98, 0.5, 300};
  if (preset == "swipe-from-right-edge") return GestureCoordinates{0.98, 0.5, 0.02, 0.5, 300};
  if (preset == "swipe-from-bottom-edge") return GestureCoordinates{0.5, 0.98, 0.5, 0.02, 300};
  return error::AppError::bad_request(fmt::format("Unsupported gesture preset `{}`.", preset));
}

}  // namespace kelmora::batch
