#pragma once
// Gesture geometry computed on the command line: the named one-finger presets, and the frames
// of two-finger pinches and rotations played through one native input session.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "commands/touch_input.hpp"
#include "native/native_bridge.hpp"

namespace kelmora::commands {

//! Both fingers of one two-finger frame, in 0..1 of the screen.
struct MultiTouchFrame {
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
};

struct GesturePoints {
  TouchPoint start;
  TouchPoint end;
  std::uint64_t default_duration_ms = 0;
};

error::AppResult<GesturePoints> gesture_coordinates(std::string_view udid, std::string_view preset,
                                                    std::optional<double> screen_width,
                                                    std::optional<double> screen_height, std::optional<double> delta,
                                                    bool normalized);

error::AppResult<std::vector<MultiTouchFrame>> pinch_frames(std::string_view udid, std::optional<double> center_x,
                                                            std::optional<double> center_y, double start_distance,
                                                            double end_distance, double angle_degrees, bool normalized,
                                                            std::uint32_t steps);

error::AppResult<std::vector<MultiTouchFrame>> rotate_gesture_frames(std::string_view udid,
                                                                     std::optional<double> center_x,
                                                                     std::optional<double> center_y, double radius,
                                                                     double degrees, std::uint32_t steps,
                                                                     bool normalized);

//! "began" with the first frame, "moved" with the inner ones, "ended" with the last, the
//! duration spread over the pauses between them.
error::AppResult<void> run_multitouch_frames(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                             std::vector<MultiTouchFrame> frames, std::uint64_t duration_ms);

}  // namespace kelmora::commands
