#pragma once
// The batch runner's interfaces built from the service's state: the accessibility steps' reads,
// taps, drags, cache and Android back button, and each step's pool and warm-up.
#include <stop_token>
#include <string>

#include "app_state/app_state.hpp"
#include "batch/batch_step.hpp"
#include "batch_runner/accessibility_steps.hpp"
#include "batch_runner/steps.hpp"

namespace kelmora::api::routes {

batch_runner::AccessibilityStepDevice accessibility_step_device(const AppState& state, std::string udid, std::stop_token stop = {});

//! Runs one accessibility step on `udid` (an iOS UDID or "android:<avd>"); `done` gets the
//! step's result object or its error. Taps and drags end early once `stop` stops.
void run_accessibility_batch_step(const AppState& state, std::string udid, const BatchStep& step, batch_runner::BatchStepDone done,
                                  std::stop_token stop = {});

//! The state's pool, the accessibility step device of `udid` and its warm-up.
batch_runner::BatchStepDevice batch_step_device(const AppState& state, std::string udid, std::stop_token stop = {});

void run_batch_step(const AppState& state, std::string udid, BatchStep step, batch_runner::BatchStepDone done,
                    std::stop_token stop = {});

}  // namespace kelmora::api::routes
