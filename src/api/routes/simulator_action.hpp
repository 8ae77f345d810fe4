#pragma once
// POST /api/simulators/{udid}/action: one step, or a batch of 1 to 256 steps run one after
// another, on the device named by the path. Steps that change what the device shows drop its
// cached accessibility snapshots first; a successful one that may have changed the screen
// starts one warm-up once the request is done with the device.
#include <functional>
#include <stop_token>
#include <string>

#include <optional>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "batch/batch_step.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

void simulator_action(const AppState& state, http::Request request, http::Responder respond);

//! A batch's end: its report ({"failureCount", "ok", "steps"}) and, when a failing step stopped
//! it, the refusal "Batch step {n} failed: {message}", with the report's records up to that step.
struct BatchOutcome {
  nlohmann::json report;
  std::optional<error::AppError> failure;
};

//! Runs the batch and hands `done` its outcome; the first failure stops it unless
//! "continueOnError". Once `client_gone` stops, or the service stops, the step under way ends at
//! its next input event (lifting a touch that is down) and the batch fails there (or at the next
//! step) with the stop's Internal error, "continueOnError" or not; every other failure stops it
//! with BadRequest.
//! `selectors` holds each step's selector as JSON text (empty for none), for the refusal of a step
//! that found no element: "No accessibility element matched {selector} on {udid} after {n} ms."
void run_batch_steps(const AppState& state, std::string udid, BatchPayload batch,
                     std::function<void(BatchOutcome)> done, std::stop_token client_gone = {},
                     std::vector<std::string> selectors = {});

//! Whether a step of this kind drops the device's snapshots before it runs, and whether its
//! success calls for a warm-up afterwards.
bool step_invalidates_snapshots(BatchStep::Kind kind);
bool step_warms_up_snapshots(BatchStep::Kind kind);

}  // namespace kelmora::api::routes
