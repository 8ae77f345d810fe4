/*
 * Reduces a touch path to one remote key by comparing where it ends with where it was last put
 * down. Only that net movement counts, not the route between.
 */
#include "control/tvos_remote_keys.hpp"

#include <algorithm>
#include <cmath>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::control {

std::uint16_t tvos_remote_key_for_movement(double dx, double dy) {
  if (std::max(std::abs(dx), std::abs(dy)) < 0.03) return kHidEnter;
  if (std::abs(dx) >= std::abs(dy)) return dx < 0 ? kHidLeftArrow : kHidRightArrow;
  return dy < 0 ? kHidUpArrow : kHidDownArrow;
}

error::AppResult<std::uint16_t> tvos_touch_sequence_key(std::span<const TouchEventPoint> events) {
  if (events.empty()) return error::AppError::bad_request("Touch sequence requires events.");
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  // Stands in as the anchor when no "began" or "down" comes first.
  double anchor_x = unit(events.front().x), anchor_y = unit(events.front().y);
  for (const auto& event : events) {
    auto phase = text::ascii_lower(text::trim_unicode(event.phase));
    double x = unit(event.x), y = unit(event.y);
    if (phase == "began" || phase == "down") {
      anchor_x = x;
      anchor_y = y;
    } else if (phase == "ended" || phase == "cancelled" || phase == "up") {
      // Returns at the first lift, so later events are not looked at, not even their phase words.
      // "began" at (0.2, 0.5) and "ended" at (0.6, 0.6) give dx 0.4, dy 0.1: the right arrow.
      return tvos_remote_key_for_movement(x - anchor_x, y - anchor_y);
    } else if (phase != "moved") {
      return error::AppError::bad_request("`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`.");
    }
  }
  const auto& last = events.back();
  return tvos_remote_key_for_movement(unit(last.x) - anchor_x, unit(last.y) - anchor_y);
}

}  // namespace kelmora::control
