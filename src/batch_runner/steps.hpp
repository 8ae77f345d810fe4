#pragma once
// One batch step run against one device: an iOS simulator through the native bridge, or an
// Android emulator (an id starting with "android:") through its bridge; the device work runs
// as one job on the blocking pool, a "sleep" on the timer.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "batch/batch_step.hpp"
#include "batch_runner/accessibility_steps.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::batch_runner {

//! The longest a "sleep" step waits; longer ones wait this long and answer it.
inline constexpr std::uint64_t kMaxSleepMs = 600'000;

//! What a step runs on; the routes' bindings give the service's own.
struct BatchStepDevice {
  //! Where the device work and the sleeps run.
  std::shared_ptr<runtime::BlockingPool> pool;
  //! The device of the accessibility steps, its taps and drags ending once the step's stop stops.
  std::function<AccessibilityStepDevice()> accessibility;
  //! Starts the accessibility warm-up of the device.
  std::function<void()> warm_up;
};

//! Checks the step, runs it and hands `done` its result ({"action": name} and the kind's extra
//! members) or its error. Does not time the step or touch the snapshot cache itself, apart from
//! the warm-up after a simulator's "launch" and "openUrl". `done` may run on a worker thread.
//! Once `stop` stops, the step's device work ends at its next input event (a touch that is down
//! is lifted) and the step fails with `step_stopped_error`. A "type" text of more than
//! `kMaxTypeCharacters` characters is refused.
void run_batch_step(const BatchStepDevice& device, std::string udid, batch::BatchStep step, BatchStepDone done,
                    std::stop_token stop = {});

//! A sleep step's wait in milliseconds: "ms", else "seconds" × 1000 (negative or NaN 0,
//! saturated at the largest u64), else 0; then at most `kMaxSleepMs`.
std::uint64_t sleep_duration_ms(const batch::BatchStep::Sleep& sleep);

}  // namespace kelmora::batch_runner
