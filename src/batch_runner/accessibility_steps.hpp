#pragma once
// The batch steps that work through the device's accessibility tree: tap, back, waitFor,
// assert, assertNot, query, scrollUntilVisible and describe.
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/tap.hpp"
#include "accessibility/wait.hpp"
#include "batch/batch_step.hpp"
#include "control/scroll_input.hpp"
#include "error/app_error.hpp"

namespace kelmora::batch_runner {

//! A step's result object, or its failure.
using BatchStepDone = std::function<void(error::AppResult<nlohmann::json>)>;

//! Whether `step` is one of the accessibility steps.
bool is_accessibility_batch_step(const batch::BatchStep& step);

using VoidDone = std::function<void(error::AppResult<void>)>;

//! What the steps do to one device (an iOS UDID or "android:<avd>"); the routes' bindings give
//! the real one.
struct AccessibilityStepDevice {
  std::string udid;
  //! Snapshot reads, clock and timer.
  accessibility::AccessibilityWaitReads reads;
  //! A tap by coordinates or element, with its waits, hold, invalidation and "expect".
  std::function<void(const batch::TapElementPayload& payload, accessibility::TapDone done)> tap;
  //! One drag; `simulator` false for an emulator.
  std::function<void(control::NormalizedPoint start, control::NormalizedPoint end, std::uint64_t duration_ms, std::uint32_t steps,
                     bool simulator, VoidDone done)>
      drag;
  //! Drops the device's cached snapshots.
  std::function<void()> invalidate;
  //! The emulator's back button, pressed once.
  std::function<void(VoidDone done)> android_back;
};

//! Runs one accessibility step on the device; `done` gets the step's result object or its error.
void run_accessibility_batch_step(const AccessibilityStepDevice& device, const batch::BatchStep& step,
                                  BatchStepDone done);

}  // namespace kelmora::batch_runner
