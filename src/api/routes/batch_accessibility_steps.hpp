#pragma once
// The batch steps that work through the device's accessibility tree: tap, back, waitFor,
// assert, assertNot, query, scrollUntilVisible and describe.
#include <functional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/routes/accessibility_tap.hpp"
#include "api/routes/accessibility_wait.hpp"
#include "app_state/app_state.hpp"
#include "batch/batch_step.hpp"
#include "control/scroll_input.hpp"
#include "error/app_error.hpp"

namespace kelmora::api::routes {

//! A step's result object, or its failure.
using BatchStepDone = std::function<void(error::AppResult<nlohmann::json>)>;

//! Whether `step` is one of the accessibility steps.
bool is_accessibility_batch_step(const BatchStep& step);

//! Runs one accessibility step on `udid` (an iOS UDID or "android:<avd>"); `done` gets the
//! step's result object or its error. Taps and drags end early once `stop` stops.
void run_accessibility_batch_step(const AppState& state, std::string udid, const BatchStep& step, BatchStepDone done,
                                  std::stop_token stop = {});

using VoidDone = std::function<void(error::AppResult<void>)>;

//! What the steps do to one device; `accessibility_step_device(state, udid)` gives the real one.
struct AccessibilityStepDevice {
  std::string udid;
  //! Snapshot reads, clock and timer.
  AccessibilityWaitReads reads;
  //! A tap by coordinates or element, with its waits, hold, invalidation and "expect".
  std::function<void(const TapElementPayload& payload, TapDone done)> tap;
  //! One drag; `simulator` false for an emulator.
  std::function<void(NormalizedPoint start, NormalizedPoint end, std::uint64_t duration_ms, std::uint32_t steps,
                     bool simulator, VoidDone done)>
      drag;
  //! Drops the device's cached snapshots.
  std::function<void()> invalidate;
  //! The emulator's back button, pressed once.
  std::function<void(VoidDone done)> android_back;
};

AccessibilityStepDevice accessibility_step_device(const AppState& state, std::string udid, std::stop_token stop = {});

void run_accessibility_batch_step(const AccessibilityStepDevice& device, const BatchStep& step, BatchStepDone done);

}  // namespace kelmora::api::routes
