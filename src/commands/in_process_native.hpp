#pragma once
// The command line's own roads to the native layer (iOS simulators, without the service): the
// bridge for calls from the command line's thread, and the screen size in points that turns a
// point into the 0..1 coordinates of a touch.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"
#include "error/error.hpp"
#include "native/native_bridge.hpp"

namespace kelmora::commands {

//! The bridge, with the calling thread taken as the native layer's main thread (once per
//! process), so that its main-thread work runs inline instead of waiting for a run loop.
native::bridge::NativeBridge in_process_bridge();

//! A blocking pause of the calling thread (the command line's delays, holds and step pauses).
void sleep_ms(std::uint64_t ms);

//! A native failure as the command line reports it: its message.
error::Error cli_error(const error::AppError& failure);

//! Notes the iOS device this command drives in this process (the last one noted counts).
void note_in_process_device(std::string udid);
//! A command that failed while it drove a device in this process: when that device is in no
//! device set, or is not booted, that is the report (with the command to run next), since the
//! native layer's words would name another cause. Any other result is returned as it is; the
//! device is looked up only after a failure.
error::Status explain_in_process_failure(error::Status result);

//! (width, height) of the first root's "frame" in the native snapshot, when both are numbers
//! above 0; none on any failure.
std::optional<std::pair<double, double>> accessibility_root_size(std::string_view udid);

//! The chrome profile's screen size in points when both are above 0; none on any failure.
std::optional<std::pair<double, double>> chrome_screen_size(std::string_view udid);

//! The screen size in points: the accessibility root frame, else the chrome profile's; none
//! when neither gives one.
std::optional<std::pair<double, double>> screen_size_in_points(std::string_view udid);

//! Screen points (x, y) in 0..1 of `size`, clamped; refuses coordinates that are not finite or
//! below 0, and a missing size.
error::AppResult<std::pair<double, double>> touch_point_in_screen(const std::optional<std::pair<double, double>>& size,
                                                                  double x, double y);

//! A command-line point in 0..1: fractions as given (capped at 1) with `normalized`, else
//! screen points divided by the screen size (the accessibility root frame, else the chrome
//! profile) and clamped. Refuses coordinates that are not finite or below 0, and points
//! without a known screen size.
error::AppResult<std::pair<double, double>> resolve_touch_point(std::string_view udid, bool normalized, double x,
                                                                double y);

}  // namespace kelmora::commands
