#pragma once
// Single-finger input from the command line's own process (iOS simulators through the native
// bridge; an Apple TV gets remote keys instead), and the service actions that carry the same
// touches when a service does the work.
#include <cstdint>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "error/result.hpp"
#include "native/native_bridge.hpp"
#include "native/native_input_session.hpp"

namespace kelmora::commands {

using TouchPoint = std::pair<double, double>;  //!< (x, y) in 0..1 of the screen

//! Whether `udid` is an Apple TV; a failed lookup counts as a device that is not.
bool is_tvos(const native::bridge::NativeBridge& bridge, std::string_view udid);

//! "began" then, after `hold_ms`, "ended" at (x, y) on a session of its own; an Apple TV gets
//! Enter instead.
error::AppResult<void> perform_tap(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                   std::uint64_t hold_ms, double x, double y);

//! The same tap on the caller's session, which stays open.
error::AppResult<void> perform_tap_with_input(const native::bridge::NativeInputSession& session, std::uint64_t hold_ms,
                                              double x, double y);

//! "began" at `start`, steps − 1 "moved" events a step pause apart, "ended" at `end`; an Apple
//! TV gets one remote key for the direction instead.
error::AppResult<void> perform_swipe(const native::bridge::NativeBridge& bridge, std::string_view udid, TouchPoint start,
                                     TouchPoint end, std::uint64_t duration_ms, std::uint32_t steps);

//! A tvOS release through an input session: Enter, as `perform_tvos_touch_command` sends it
//! for a touch that ends.
error::AppResult<void> perform_tvos_release_with_input(const native::bridge::NativeInputSession& session);

//! A touch on an Apple TV: Enter for an up, nothing for a down alone, else the phase's remote key.
error::AppResult<void> perform_tvos_touch_command(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                                  std::string_view phase, bool down, bool up);

//! One event of a "touchSequence" action.
nlohmann::json service_touch_event(std::string_view phase, std::uint64_t delay_ms_after, double x, double y);

error::Status service_tap(std::string_view service_url, std::string_view udid, std::uint64_t hold_ms, double x, double y);
error::Status service_touch(std::string_view service_url, std::string_view udid, double x, double y,
                            std::string_view phase);
error::Status service_touch_sequence(std::string_view service_url, std::string_view udid, nlohmann::json events);
error::Status service_swipe(std::string_view service_url, std::string_view udid, TouchPoint start, TouchPoint end,
                            std::uint64_t duration_ms, std::uint32_t steps);

}  // namespace kelmora::commands
