/*
 * Performs taps, swipes and single touches, either on an input session in this process or as JSON
 * actions posted to the service. In-process gestures send "began", optional "moved" and "ended" on
 * one session and sleep between them, while the service versions write the same pauses into the
 * events. Apple TVs take remote keys instead of touches, so perform_tap and perform_swipe check
 * for tvOS before opening a session; the functions that are handed a session leave that check to
 * their caller.
 */
#include "commands/touch_input.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/device_input.hpp"
#include "commands/in_process_native.hpp"
#include "native/simulator.hpp"
#include "native/tvos_remote_key.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

// USB HID keyboard usage numbers, passed to `send_key` with 0 as the last argument.
constexpr std::uint16_t kEnter = 40;
constexpr std::uint16_t kRightArrow = 79;
constexpr std::uint16_t kLeftArrow = 80;
constexpr std::uint16_t kDownArrow = 81;
constexpr std::uint16_t kUpArrow = 82;

// The point i / n of the way from `start` to `end`.
TouchPoint along(TouchPoint start, TouchPoint end, std::uint64_t i, std::uint64_t n) {
  // `n` must not be 0. From 0.2 to 0.8 with i = 1 and n = 4, the result is 0.2 + 0.6 * 1 / 4 =
  // 0.35.
  const double f = static_cast<double>(i);
  const double d = static_cast<double>(n);
  return {start.first + (end.first - start.first) * f / d, start.second + (end.second - start.second) * f / d};
}

// The remote key that stands for a swipe on an Apple TV: Enter for a short one, else the arrow
// of its main direction.
std::uint16_t tvos_swipe_key(TouchPoint start, TouchPoint end) {
  // Clamping first keeps travel outside the screen from counting: a swipe from 0.99 to 1.5 moves
  // only 0.01 and becomes Enter.
  auto unit = [](double v) { return std::clamp(v, 0.0, 1.0); };
  const double dx = unit(end.first) - unit(start.first);
  const double dy = unit(end.second) - unit(start.second);
  if (std::max(std::abs(dx), std::abs(dy)) < 0.03) return kEnter;
  // A tie goes to the horizontal arrow. From (0.5, 0.8) to (0.5, 0.2), dx is 0 and dy is -0.6,
  // which gives the up arrow.
  if (std::abs(dx) >= std::abs(dy)) return dx < 0 ? kLeftArrow : kRightArrow;
  return dy < 0 ? kUpArrow : kDownArrow;
}

}  // namespace

// A failed look-up and an unknown device both count as not tvOS, so callers go on to the touch
// route and meet any error there.
bool is_tvos(const native::bridge::NativeBridge& bridge, std::string_view udid) {
  auto record = bridge.simulator(udid);
  return record.ok() && record->has_value() && native::bridge::simulator_is_tvos(**record);
}

error::AppResult<void> perform_tap(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                   std::uint64_t hold_ms, double x, double y) {
  if (is_tvos(bridge, udid)) return bridge.send_key(udid, kEnter, 0);
  auto session = bridge.create_input_session(udid);
  if (!session.ok()) return std::move(session).error();
  return perform_tap_with_input(*session, hold_ms, x, y);
}

error::AppResult<void> perform_tap_with_input(const native::bridge::NativeInputSession& session, std::uint64_t hold_ms,
                                              double x, double y) {
  // If the press fails, its error is returned without a hold or a release.
  if (auto began = session.send_touch("began", x, y); !began.ok()) return began;
  sleep_ms(hold_ms);
  return session.send_touch("ended", x, y);
}

error::AppResult<void> perform_swipe(const native::bridge::NativeBridge& bridge, std::string_view udid, TouchPoint start,
                                     TouchPoint end, std::uint64_t duration_ms, std::uint32_t steps) {
  if (is_tvos(bridge, udid)) return bridge.send_key(udid, tvos_swipe_key(start, end), 0);
  // At least one step, so neither the division here nor `along` divides by 0.
  const std::uint64_t n = steps == 0 ? 1 : steps;
  const std::uint64_t pause = duration_ms / n;
  auto session = bridge.create_input_session(udid);
  if (!session.ok()) return std::move(session).error();
  if (auto began = session->send_touch("began", start.first, start.second); !began.ok()) return began;
  // Sends n - 1 moves, each followed by the pause: 300 ms in 10 steps gives nine moves and 270 ms
  // of sleeping. One step gives no moves, just press and release.
  for (std::uint64_t i = 1; i < n; ++i) {
    const auto [x, y] = along(start, end, i, n);
    if (auto moved = session->send_touch("moved", x, y); !moved.ok()) return moved;
    sleep_ms(pause);
  }
  return session->send_touch("ended", end.first, end.second);
}

// The release carries the key press, so `down` alone succeeds without sending anything and `down`
// with `up` yields one Enter rather than two.
error::AppResult<void> perform_tvos_touch_command(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                                  std::string_view phase, bool down, bool up) {
  if (up) return bridge.send_key(udid, kEnter, 0);
  if (down) return {};
  auto key = native::bridge::tvos_remote_key_for_touch_phase(phase);
  if (!key.ok()) return std::move(key).error();
  // A phase with no remote key is a success that sends nothing.
  if (!*key) return {};
  return bridge.send_key(udid, **key, 0);
}

error::AppResult<void> perform_tvos_release_with_input(const native::bridge::NativeInputSession& session) {
  return session.send_key(kEnter, 0);
}

// The delay is the pause after this event, so a hold belongs on "began" and the last event of a
// sequence carries 0.
Json service_touch_event(std::string_view phase, std::uint64_t delay_ms_after, double x, double y) {
  return {{"delayMsAfter", delay_ms_after}, {"phase", phase}, {"x", x}, {"y", y}};
}

error::Status service_tap(std::string_view service_url, std::string_view udid, std::uint64_t hold_ms, double x,
                          double y) {
  return post_action(service_url, udid,
                     {{"action", "tap"}, {"durationMs", hold_ms}, {"normalized", true}, {"x", x}, {"y", y}});
}

error::Status service_touch(std::string_view service_url, std::string_view udid, double x, double y,
                            std::string_view phase) {
  return post_action(service_url, udid, {{"action", "touch"}, {"phase", phase}, {"x", x}, {"y", y}});
}

error::Status service_touch_sequence(std::string_view service_url, std::string_view udid, Json events) {
  return post_action(service_url, udid, {{"action", "touchSequence"}, {"events", std::move(events)}});
}

error::Status service_swipe(std::string_view service_url, std::string_view udid, TouchPoint start, TouchPoint end,
                            std::uint64_t duration_ms, std::uint32_t steps) {
  // Fewer than 3 steps become 2, so at least one "moved" lies between the ends. The list holds n +
  // 1 events: 63 steps make 64 and pass, 64 steps are refused.
  const std::uint64_t n = steps >= 3 ? steps : 2;
  // The service takes at most 64 events: refused here before a larger list is built.
  if (n + 1 > 64) return error::Error("touchSequence cannot contain more than 64 events.");
  const std::uint64_t pause = duration_ms / n;
  Json events = Json::array();
  events.push_back(service_touch_event("began", 0, start.first, start.second));
  // The pause follows each move and not "began": 300 ms in 10 steps gives nine moves with 30 ms
  // after each.
  for (std::uint64_t i = 1; i < n; ++i) {
    const auto [x, y] = along(start, end, i, n);
    events.push_back(service_touch_event("moved", pause, x, y));
  }
  events.push_back(service_touch_event("ended", 0, end.first, end.second));
  return service_touch_sequence(service_url, udid, std::move(events));
}

}  // namespace kelmora::commands
