/*
 * Turns the service's state into the callbacks through which the batch runner reads and drives one
 * device. The callbacks hold their own copies of what they use, since a step may still call them
 * after the function that built them has returned. Both run functions build a device for a single
 * step and hand it to the runner along with the caller's `done`.
 */
#include "api/routes/batch_bindings.hpp"

#include <nlohmann/json.hpp>

#include "android/bridge.hpp"
#include "android/device_jobs.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "control/scroll_input.hpp"

namespace kelmora::api::routes {

using batch_runner::AccessibilityStepDevice;
using batch_runner::BatchStepDevice;
using batch_runner::BatchStepDone;
using batch_runner::VoidDone;

AccessibilityStepDevice accessibility_step_device(const AppState& state, std::string udid, std::stop_token stop) {
  AccessibilityStepDevice device;
  device.udid = udid;
  device.reads = accessibility_wait_reads(state, udid, stop);
  device.tap = [state, udid, stop](const TapElementPayload& payload, TapDone done) {
    perform_tap_payload(state, udid, payload, std::move(done), stop);
  };
  device.drag = [state, udid, stop](control::NormalizedPoint start, control::NormalizedPoint end, std::uint64_t duration_ms,
                                    std::uint32_t steps, bool simulator, VoidDone done) {
    perform_scroll_input(state, udid, start, end, duration_ms, steps, simulator, std::move(done), stop);
  };
  // Captures just the cache object and the id, not the whole state.
  device.invalidate = [cache = state.accessibility_cache, udid] { cache.invalidate(udid); };
  // Takes no stop token, unlike tap and drag, so a stop does not cut a press short. The bridge
  // call runs on the blocking pool.
  device.android_back = [state, udid](VoidDone done) {
    run_android_action<void>(
        *state.blocking_pool, [udid](const android::AndroidBridge& bridge) { return bridge.press_button(udid, "back", 0); },
        std::move(done));
  };
  return device;
}

void run_accessibility_batch_step(const AppState& state, std::string udid, const BatchStep& step, BatchStepDone done,
                                  std::stop_token stop) {
  batch_runner::run_accessibility_batch_step(accessibility_step_device(state, std::move(udid), std::move(stop)), step, std::move(done));
}

BatchStepDevice batch_step_device(const AppState& state, std::string udid, std::stop_token stop) {
  BatchStepDevice device;
  device.pool = state.blocking_pool;
  // A factory, not a ready device: each call builds a new set of callbacks bound to the same stop
  // token.
  device.accessibility = [state, udid, stop] { return accessibility_step_device(state, udid, stop); };
  device.warm_up = [state, udid] { spawn_accessibility_warmup(state, udid); };
  return device;
}

void run_batch_step(const AppState& state, std::string udid, BatchStep step, BatchStepDone done, std::stop_token stop) {
  // Built from copies, because `udid` and `stop` are moved into the runner on the next line.
  auto device = batch_step_device(state, udid, stop);
  batch_runner::run_batch_step(device, std::move(udid), std::move(step), std::move(done), std::move(stop));
}

}  // namespace kelmora::api::routes
