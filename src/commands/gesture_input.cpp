/*
 * Turns preset names and pinch or rotation parameters into touch points in 0..1 of the screen, and
 * plays two-finger frames through a native input session. Geometry is worked out in the caller's
 * unit, screen points or fractions, and each point then passes through one PointConversion that
 * holds the screen size looked up for that gesture. Frames are complete before
 * run_multitouch_frames opens a session, so a point that cannot be converted ends a pinch or
 * rotation before a finger goes down.
 */
#include "commands/gesture_input.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "commands/in_process_native.hpp"

namespace kelmora::commands {
namespace {

using ScreenSize = std::pair<double, double>;

// Screen points or fractions (with `normalized`) in 0..1; in points `size` is the device's.
struct PointConversion {
  // A view, so the conversion must not outlive the string behind it.
  std::string_view udid;
  bool normalized = false;
  // Empty with `normalized`, and also when no size was found; in the second case the conversion of
  // a point fails.
  std::optional<ScreenSize> size;

  // Fractions need no size. Points use the stored one instead of asking the device again: on a 390
  // x 844 screen, (195, 211) becomes (0.5, 0.25).
  error::AppResult<TouchPoint> operator()(double x, double y) const {
    if (normalized) return resolve_touch_point(udid, true, x, y);
    return touch_point_in_screen(size, x, y);
  }
};

// The size lookup can read a whole accessibility snapshot, so it happens once here and only for
// points; a pinch of 12 frames converts 24 points with it.
PointConversion conversion_for(std::string_view udid, bool normalized) {
  return {udid, normalized, normalized ? std::nullopt : screen_size_in_points(udid)};
}

// The centre of a two-finger gesture: the screen's, unless the command line gave a coordinate.
TouchPoint gesture_center(const PointConversion& convert, std::optional<double> center_x,
                          std::optional<double> center_y) {
  TouchPoint center{0.5, 0.5};
  // Without a known size this is the middle of a 390 x 844 screen, but `convert` still refuses the
  // points, so no touch is made from the assumed size.
  if (!convert.normalized) center = convert.size ? TouchPoint{convert.size->first / 2, convert.size->second / 2}
                                                 : TouchPoint{195, 422};
  // Either coordinate can be given alone; the other keeps the middle of the screen.
  if (center_x) center.first = *center_x;
  if (center_y) center.second = *center_y;
  return center;
}

// `steps` counts frames, not intervals: 12 gives 12 frames with 11 intervals. The minimum of 2
// keeps the divisor n - 1 in the frame loops above zero.
std::uint64_t frame_count(std::uint32_t steps) { return steps >= 3 ? steps : 2; }

// The fingers at `center` ∓ (dx, dy).
error::AppResult<MultiTouchFrame> opposite_fingers(const PointConversion& convert, TouchPoint center, double dx,
                                                   double dy) {
  // The two sides fail differently at the edges. With centre 0.5 and dx 0.6 the first finger lands
  // at -0.1 and is refused, while a finger past the far edge is capped at 1.
  auto first = convert(center.first - dx, center.second - dy);
  if (!first.ok()) return std::move(first).error();
  auto second = convert(center.first + dx, center.second + dy);
  if (!second.ok()) return std::move(second).error();
  return MultiTouchFrame{first->first, first->second, second->first, second->second};
}

}  // namespace

error::AppResult<GesturePoints> gesture_coordinates(std::string_view udid, std::string_view preset,
                                                    std::optional<double> screen_width,
                                                    std::optional<double> screen_height, std::optional<double> delta,
                                                    bool normalized) {
  // The order must match the `presets` table below, which is indexed by the position found here.
  constexpr std::string_view kNames[] = {"scroll-up",           "scroll-down",           "scroll-left",
                                         "scroll-right",        "swipe-from-top-edge",   "swipe-from-bottom-edge",
                                         "swipe-from-left-edge", "swipe-from-right-edge"};
  // Rejecting unknown names first saves the device lookup and guarantees that the later index lies
  // inside the table.
  if (std::find(std::begin(kNames), std::end(kNames), preset) == std::end(kNames))
    return error::AppError::bad_request(fmt::format("Unsupported gesture preset `{}`.", preset));
  PointConversion convert = conversion_for(udid, normalized);
  ScreenSize space{1, 1};
  double edge = 0.02;
  // `delta` is in the unit of the gesture: a quarter of the screen by default in fractions, 200 in
  // points.
  double span = delta.value_or(0.25);
  if (!normalized) {
    const bool given = screen_width && screen_height;
    // The screen options count only as a pair, and they then shape the gesture even when the
    // device reports a size of its own.
    space = given ? ScreenSize{*screen_width, *screen_height} : convert.size.value_or(ScreenSize{390, 844});
    edge = 20;
    span = delta.value_or(200);
    // Usable screen options stand in for a size the device does not report.
    if (!convert.size && given && std::isfinite(space.first) && std::isfinite(space.second) && space.first > 0 &&
        space.second > 0)
      convert.size = space;
  }
  const auto [w, h] = space;
  // On 390 x 844 with a span of 200, cx is 195, cy is 422 and half is 100, so scroll-up moves the
  // finger from y 522 to y 322.
  const double cx = w / 2, cy = h / 2, half = span / 2;
  // Start, end and default duration of each preset, in the order of the names.
  const std::tuple<TouchPoint, TouchPoint, std::uint64_t> presets[] = {
      {{cx, cy + half}, {cx, cy - half}, 500}, {{cx, cy - half}, {cx, cy + half}, 500},
      {{cx + half, cy}, {cx - half, cy}, 500}, {{cx - half, cy}, {cx + half, cy}, 500},
      {{cx, edge}, {cx, h - edge}, 300},       {{cx, h - edge}, {cx, edge}, 300},
      {{edge, cy}, {w - edge, cy}, 300},       {{w - edge, cy}, {edge, cy}, 300},
  };
  const auto& [from, to, duration_ms] =
      presets[std::find(std::begin(kNames), std::end(kNames), preset) - std::begin(kNames)];
  auto start = convert(from.first, from.second);
  if (!start.ok()) return std::move(start).error();
  // A long `delta` can push a point off the screen: 1000 on a height of 844 gives y 922, which is
  // capped, and y -78, which makes the gesture fail.
  auto end = convert(to.first, to.second);
  if (!end.ok()) return std::move(end).error();
  return GesturePoints{*start, *end, duration_ms};
}

error::AppResult<std::vector<MultiTouchFrame>> pinch_frames(std::string_view udid, std::optional<double> center_x,
                                                            std::optional<double> center_y, double start_distance,
                                                            double end_distance, double angle_degrees, bool normalized,
                                                            std::uint32_t steps) {
  if (start_distance < 0 || end_distance < 0) return error::AppError::bad_request("Pinch distances must be non-negative.");
  const PointConversion convert = conversion_for(udid, normalized);
  const TouchPoint center = gesture_center(convert, center_x, center_y);
  const std::uint64_t n = frame_count(steps);
  // Degrees to radians, pi / 180. An angle of 0 sets the fingers side by side, 90 one above the
  // other.
  const double angle = angle_degrees * 0.017453292519943295;
  std::vector<MultiTouchFrame> frames;
  frames.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The distance moves linearly from start to end and is halved because each finger sits that
    // far from the centre. From 160 to 80, r runs from 80 in the first frame to 40 in the last.
    const double r =
        (start_distance + (end_distance - start_distance) * static_cast<double>(i) / static_cast<double>(n - 1)) * 0.5;
    auto frame = opposite_fingers(convert, center, std::cos(angle) * r, std::sin(angle) * r);
    if (!frame.ok()) return std::move(frame).error();
    frames.push_back(*frame);
  }
  return frames;
}

error::AppResult<std::vector<MultiTouchFrame>> rotate_gesture_frames(std::string_view udid,
                                                                     std::optional<double> center_x,
                                                                     std::optional<double> center_y, double radius,
                                                                     double degrees, std::uint32_t steps,
                                                                     bool normalized) {
  if (radius < 0) return error::AppError::bad_request("Rotate gesture radius must be non-negative.");
  const PointConversion convert = conversion_for(udid, normalized);
  const TouchPoint center = gesture_center(convert, center_x, center_y);
  const std::uint64_t n = frame_count(steps);
  std::vector<MultiTouchFrame> frames;
  frames.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The first frame is at angle 0 and the last at exactly `degrees`: 90 degrees over 12 frames
    // turns about 8.18 degrees a frame. As y grows downwards, positive degrees turn clockwise on
    // the screen.
    const double t = static_cast<double>(i) / static_cast<double>(n - 1) * degrees * std::numbers::pi / 180;
    auto frame = opposite_fingers(convert, center, std::cos(t) * radius, std::sin(t) * radius);
    if (!frame.ok()) return std::move(frame).error();
    frames.push_back(*frame);
  }
  return frames;
}

error::AppResult<void> run_multitouch_frames(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                             std::vector<MultiTouchFrame> frames, std::uint64_t duration_ms) {
  if (frames.empty()) return error::AppError::bad_request("Multi-touch gesture requires at least one frame.");
  const std::size_t n = frames.size();
  // Whole milliseconds, with the remainder dropped: 500 ms over 12 frames gives 11 pauses of 45
  // ms, 495 ms in total. A single frame is held for the full duration.
  const std::uint64_t pause = n >= 2 ? duration_ms / (n - 1) : duration_ms;
  auto session = bridge.create_input_session(udid);
  if (!session.ok()) return std::move(session).error();
  auto send = [&](std::string_view phase, const MultiTouchFrame& f) {
    return session->send_multitouch(phase, f.x1, f.y1, f.x2, f.y2);
  };
  if (auto began = send("began", frames.front()); !began.ok()) return began;
  // Runs only from three frames up. With two there is just "began" and "ended", and with one both
  // are sent at the same place.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    sleep_ms(pause);
    if (auto moved = send("moved", frames[i]); !moved.ok()) return moved;
  }
  sleep_ms(pause);
  return send("ended", frames.back());
}

}  // namespace kelmora::commands
