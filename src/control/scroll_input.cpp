/*
 * Plays a swipe or a tap on a simulator as a row of touch phases, or passes a swipe to the Android
 * bridge for an emulator. The `perform_` functions post the work to the blocking pool and hand
 * over `done` for the result; for a simulator the job builds a touch device and runs the playback
 * on it. Playback opens an input session, sends its touches and closes it, watching for a stop on
 * the way, while a tvOS simulator gets one remote key instead.
 */
#include "control/scroll_input.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "android/bridge.hpp"
#include "control/step_jobs.hpp"
#include "control/tvos_remote_keys.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"
#include "native/native_bridge.hpp"
#include "native/native_input_session.hpp"

namespace kelmora::control {

namespace {

class BridgeTouchDevice final : public TouchDevice {
 public:
  BridgeTouchDevice(std::string udid, std::stop_token stop) : udid_(std::move(udid)), stop_(std::move(stop)) {}
  bool is_tvos() override { return bridge_simulator_is_tvos(udid_); }
  error::AppResult<void> send_key(std::uint16_t usage) override { return bridge_.send_key(udid_, usage, 0); }
  error::AppResult<void> open() override {
    auto made = bridge_.create_input_session(udid_);
    if (!made.ok()) return made.error();
    input_.emplace(std::move(*made));
    return {};
  }
  // Needs a successful `open` before it and no `close` since, because the session is used without
  // a check.
  error::AppResult<void> touch(std::string_view phase, double x, double y) override {
    return input_->send_touch(phase, x, y);
  }
  void close() override { input_.reset(); }
  void pause(std::chrono::milliseconds span) override { runtime::pause_unless_stopped(span, stop_); }
  bool stopped() override { return stop_.stop_requested(); }

 private:
  std::string udid_;
  std::stop_token stop_;
  native::bridge::NativeBridge bridge_;
  std::optional<native::bridge::NativeInputSession> input_;
};

}  // namespace

std::unique_ptr<TouchDevice> bridge_touch_device(std::string udid, std::stop_token stop) {
  return std::make_unique<BridgeTouchDevice>(std::move(udid), std::move(stop));
}

bool bridge_simulator_is_tvos(std::string_view udid) {
  auto record = native::bridge::NativeBridge().simulator(udid);
  // A failed lookup or an unknown UDID counts as not tvOS, so the touch road is taken and reports
  // its own error.
  return record.ok() && record->has_value() && native::bridge::simulator_is_tvos(**record);
}

error::AppResult<void> run_scroll_input(TouchDevice& device, NormalizedPoint start, NormalizedPoint end,
                                        std::uint64_t duration_ms, std::uint32_t steps) {
  if (device.is_tvos()) return device.send_key(tvos_remote_key_for_movement(end.x - start.x, end.y - start.y));
  if (auto opened = device.open(); !opened.ok()) return opened;
  // Wrapped in a lambda so that every early return inside still passes the `close` below.
  auto played = [&]() -> error::AppResult<void> {
    if (device.stopped()) return runtime::step_stopped_error();
    if (auto began = device.touch("began", start.x, start.y); !began.ok()) return began;
    // At least 1, which also rules out a division by zero below. With 1 the loop does not run and
    // the swipe is just "began" and "ended".
    const std::uint32_t count = std::clamp<std::uint32_t>(steps, 1, kMaxDragSteps);
    // Whole milliseconds: within the caps, 300 ms in 6 steps pause 50 ms after each of the 5
    // moves.
    const auto pause = std::chrono::milliseconds(std::min(duration_ms, kMaxDragMs) / count);
    // The last point the device accepted; a swipe that breaks off lifts the finger there.
    NormalizedPoint reached = start;
    for (std::uint32_t i = 1; i < count; ++i) {
      if (device.stopped()) {
        (void)device.touch("ended", reached.x, reached.y);
        return runtime::step_stopped_error();
      }
      // Stays below 1: 4 steps give 0.25, 0.5 and 0.75, and the final "ended" supplies the end
      // point itself.
      const double t = static_cast<double>(i) / count;
      const NormalizedPoint at{start.x + (end.x - start.x) * t, start.y + (end.y - start.y) * t};
      if (auto moved = device.touch("moved", at.x, at.y); !moved.ok()) {
        (void)device.touch("ended", reached.x, reached.y);  // no finger stays down
        return moved;
      }
      reached = at;
      device.pause(pause);
    }
    return device.touch("ended", end.x, end.y);
  }();
  device.close();
  return played;
}

error::AppResult<void> run_native_tap(TouchDevice& device, NormalizedPoint point, std::uint64_t hold_ms) {
  // A remote key has neither position nor length, so the point and the hold time are not used.
  if (device.is_tvos()) return device.send_key(kHidEnter);
  if (device.stopped()) return runtime::step_stopped_error();
  if (auto opened = device.open(); !opened.ok()) return opened;
  auto played = device.touch("began", point.x, point.y);
  // When "began" failed no finger is down, so only the session is closed.
  if (played.ok()) {
    if (hold_ms > 0) device.pause(std::chrono::milliseconds(hold_ms));
    played = device.touch("ended", point.x, point.y);  // also when the hold was cut short
    // The stop is reported only after the finger is up; an error of the lift itself takes
    // precedence.
    if (played.ok() && device.stopped()) played = runtime::step_stopped_error();
  }
  device.close();
  return played;
}

void perform_scroll_input(const api::routes::AppState& state, std::string device_id, NormalizedPoint start,
                          NormalizedPoint end, std::uint64_t duration_ms, std::uint32_t steps, bool simulator,
                          std::function<void(error::AppResult<void>)> done, std::stop_token stop) {
  // An emulator draws the whole swipe itself: the step count plays no part.
  if (!simulator)
    return api::routes::run_bridge_action<void>(
        *state.blocking_pool,
        [device_id, start, end, duration_ms] {
          return android::AndroidBridge().send_swipe(device_id, start.x, start.y, end.x, end.y, duration_ms);
        },
        std::move(done), runtime::kAndroidBridgeJoinText);
  runtime::run_bridge_action<void>(
      *state.blocking_pool,
      [device_id, start, end, duration_ms, steps, stop] {
        // Built inside the job, so the lookup and the touches block a pool thread and not the
        // caller. The captures are copies because the job may outlive this call.
        auto device = bridge_touch_device(device_id, stop);
        return run_scroll_input(*device, start, end, duration_ms, steps);
      },
      std::move(done));
}

void perform_native_tap(const api::routes::AppState& state, std::string udid, NormalizedPoint point,
                        std::uint64_t hold_ms, std::function<void(error::AppResult<void>)> done, std::stop_token stop) {
  // `stop` travels with the job, so a stop requested before it starts is seen before a session is
  // opened.
  api::routes::run_bridge_action<void>(
      *state.blocking_pool,
      [udid, point, hold_ms, stop] {
        auto device = bridge_touch_device(udid, stop);
        return run_native_tap(*device, point, hold_ms);
      },
      std::move(done));
}

}  // namespace kelmora::control
