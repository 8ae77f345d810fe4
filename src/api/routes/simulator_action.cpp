/*
 * Runs one action or a batch of them on a device and reports the result as JSON.
 * `simulator_action` decodes the body into a single step or a batch. A single step runs directly,
 * while a batch becomes a `BatchRun`, whose `step` and `record` call each other until `finish` or
 * `fail` delivers the outcome. Both roads drop cached accessibility snapshots before a step that
 * may change the screen, and may start a warm-up after success. Both also watch the client's stop
 * token, so work ends early when the client leaves.
 */
#include "api/routes/simulator_action.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "api/routes/batch_bindings.hpp"
#include "accessibility/warmup.hpp"
#include "batch_runner/steps.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "control/step_jobs.hpp"
#include "json/text.hpp"

namespace kelmora::api::routes {
namespace {

using Kind = BatchStep::Kind;
using error::AppError;
using error::AppResult;

http::Response json_response(const nlohmann::json& body) {
  return http::Response::json(200, json::dump(body, json::InvalidUtf8::replace));
}

//! The selector a step names, as compact JSON; empty when it names none.
std::string selector_text(const json::Value& step) {
  // The text is only used in error messages. For example, {"id": "ok", "label": null} is written
  // as {"id":"ok"}; a selector whose keys are all null gives "{}", not the empty text.
  const json::Value* selector = step.find("selector");
  if (!selector || selector->is_null()) return {};
  nlohmann::json named = selector->to_nlohmann();
  // Only the keys the caller set: a flow's selector carries every key, most of them null.
  if (named.is_object())
    for (auto it = named.begin(); it != named.end();) it = it->is_null() ? named.erase(it) : std::next(it);
  return json::dump(named, json::InvalidUtf8::replace);
}

//! A miss says which selector found nothing, on which device, after how long.
AppError explained(AppError failure, const std::string& selector, std::string_view udid, std::uint64_t elapsed_ms) {
  // The exact message is compared, so other not-found errors keep their own words. Changing that
  // text where it is raised would silently turn this explanation off.
  if (failure.kind() != AppError::Kind::NotFound || failure.message() != "No accessibility element matched.")
    return failure;
  return AppError::not_found(fmt::format("No accessibility element matched {} on {} after {} ms.",
                                         selector.empty() ? std::string("the selector") : selector, udid, elapsed_ms));
}

// The steady clock is used so that a change of the system time cannot distort the duration.
std::uint64_t elapsed_since(std::chrono::steady_clock::time_point started) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
}

// Warm-up is for simulators only; an Android id makes this a no-op.
void warm_up(const AppState& state, const std::string& udid) {
  if (!android::is_android_id(udid)) spawn_accessibility_warmup(state, udid);
}

//! One batch in flight: the steps, the records so far and where the run stands. Once `stop`
//! stops, the step under way ends at its next input event and no further step starts.
struct BatchRun : std::enable_shared_from_this<BatchRun> {
  // A copy of the state, since the run may outlive the request handler that started it.
  AppState state;
  std::string udid;
  control::StepStop stop;
  std::vector<BatchStep> steps;
  std::vector<std::string> selectors;  //!< each step's, as `selector_text` writes it
  bool continue_on_error = false;
  // Index of the next step to start. It moves on before the step runs, so the callback carries its
  // own index.
  std::size_t next = 0;
  std::size_t failures = 0;
  // Set by any successful step that calls for a warm-up and acted on once in `finish`, so a long
  // batch starts at most one. A batch ended by `fail` starts none.
  bool warm_up_due = false;
  nlohmann::json records = nlohmann::json::array();
  std::function<void(BatchOutcome)> done;

  BatchRun(const AppState& s, std::string id, std::stop_token client_gone)
      : state(s), udid(std::move(id)), stop(std::move(client_gone)) {}

  // Starts one step and returns; the next begins only from `record`, so steps never overlap. An
  // empty batch finishes at once with "ok" true.
  void step() {
    if (next == steps.size()) return finish();
    // The step that was about to start is recorded as the failed one, with 0 ms. A stop seen
    // before the third step therefore reports "Batch step 3 failed".
    if (stop.token().stop_requested()) return fail(next, 0, runtime::step_stopped_error());
    const std::size_t index = next++;
    BatchStep& current = steps[index];
    // Done before the step, so that a snapshot taken earlier cannot answer for the screen the step
    // is about to change.
    if (step_invalidates_snapshots(current.kind())) state.accessibility_cache.invalidate(udid);
    const auto started = std::chrono::steady_clock::now();
    // Read before the step is moved away below, as `record` still needs the kind.
    const Kind kind = current.kind();
    // The callback holds a shared pointer to the run, which keeps it alive between steps. The
    // selector index is checked because callers may pass fewer selectors than steps, or none.
    run_batch_step(state, udid, std::move(current),
                   [self = shared_from_this(), index, kind, started](AppResult<nlohmann::json> outcome) {
                     const std::uint64_t elapsed = elapsed_since(started);
                     if (!outcome.ok())
                       outcome = explained(std::move(outcome).error(),
                                           index < self->selectors.size() ? self->selectors[index] : std::string(),
                                           self->udid, elapsed);
                     self->record(index, kind, elapsed, std::move(outcome));
                   },
                   stop.token());
  }

  // Decides whether the batch goes on. If the second of three steps fails, the batch ends there
  // with two records; with "continueOnError" the third still runs, and the report has
  // "failureCount" 1 and "ok" false.
  void record(std::size_t index, Kind kind, std::uint64_t elapsed_ms, AppResult<nlohmann::json> outcome) {
    if (!outcome.ok()) {
      // A stop ends the batch even with "continueOnError": the steps after it would not run.
      if (!continue_on_error || outcome.error() == runtime::step_stopped_error())
        return fail(index, elapsed_ms, std::move(outcome).error());
      ++failures;
      records.push_back({{"elapsedMs", elapsed_ms}, {"error", outcome.error().message()}, {"index", index}, {"ok", false}});
    } else {
      if (step_warms_up_snapshots(kind)) warm_up_due = true;
      records.push_back({{"elapsedMs", elapsed_ms}, {"index", index}, {"ok", true}, {"result", std::move(*outcome)}});
    }
    step();
  }

  // Moves the records out, so it may be called only once, as the run ends.
  nlohmann::json report() {
    return nlohmann::json{{"failureCount", failures}, {"ok", failures == 0}, {"steps", std::move(records)}};
  }

  //! Ends the batch at step `index`: the refusal names the step, and the report holds the steps
  //! that ran and this one. A step the service's stop (or the client's leaving) cut short is that
  //! stop's failure (500), as when it runs alone; any other failure is the batch's BadRequest.
  void fail(std::size_t index, std::uint64_t elapsed_ms, AppError failure) {
    // The failure is counted and recorded before `report` is built, so the report includes it. The
    // message counts steps from 1, while "index" in the record counts from 0.
    ++failures;
    records.push_back({{"elapsedMs", elapsed_ms}, {"error", failure.message()}, {"index", index}, {"ok", false}});
    const auto kind = failure == runtime::step_stopped_error() ? AppError::Kind::Internal : AppError::Kind::BadRequest;
    done(BatchOutcome{report(), AppError(kind, fmt::format("Batch step {} failed: {}", index + 1, failure.message()))});
  }

  // Reached with failures too when errors are passed over. The outcome then carries no failure, so
  // the reply is a 200 whose report has "ok" false.
  void finish() {
    if (warm_up_due) warm_up(state, udid);
    done(BatchOutcome{report(), std::nullopt});
  }
};

}  // namespace

// Lists the kinds that can change what is on the screen. A kind not named here keeps the cached
// snapshots, so a new one that alters the screen must be added.
bool step_invalidates_snapshots(Kind kind) {
  switch (kind) {
    case Kind::Back: case Kind::Key: case Kind::KeySequence: case Kind::Touch: case Kind::TouchSequence:
    case Kind::EdgeTouch: case Kind::MultiTouch: case Kind::Swipe: case Kind::Gesture: case Kind::Type:
    case Kind::Button: case Kind::Crown: case Kind::Home: case Kind::DismissKeyboard: case Kind::AppSwitcher:
    case Kind::RotateLeft: case Kind::RotateRight: case Kind::ToggleAppearance: case Kind::Launch: case Kind::OpenUrl:
      return true;
    default:
      return false;
  }
}

// Here the default is the other way round: an unlisted kind does warm up. `Launch` and `OpenUrl`
// are in both lists, so they drop the snapshots but do not start a warm-up.
bool step_warms_up_snapshots(Kind kind) {
  switch (kind) {
    case Kind::Launch: case Kind::OpenUrl: case Kind::Sleep: case Kind::WaitFor: case Kind::Assert:
    case Kind::AssertNot: case Kind::Query: case Kind::Describe:
      return false;
    default:
      return true;
  }
}

// The local pointer ends with this function; from then on the pending step's callback is what owns
// the run.
void run_batch_steps(const AppState& state, std::string udid, BatchPayload batch,
                     std::function<void(BatchOutcome)> done, std::stop_token client_gone,
                     std::vector<std::string> selectors) {
  auto run = std::make_shared<BatchRun>(state, std::move(udid), std::move(client_gone));
  run->steps = std::move(batch.steps);
  run->selectors = std::move(selectors);
  run->continue_on_error = batch.continue_on_error.value_or(false);
  run->done = std::move(done);
  run->step();
}

void simulator_action(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto body = api::parse_body(request);
  if (!body.ok()) return respond(std::move(body).error());
  auto action = batch::decode_action_body(*body);
  if (!action.ok()) return respond(error_response(AppError::bad_request(action.error())));

  if (auto* batch = std::get_if<BatchPayload>(&*action)) {
    std::vector<std::string> selectors;
    // Taken from the raw body in array order, with an empty text for a step without a selector, so
    // that positions match the step indexes used in the run.
    if (const json::Value* steps = body->find("steps"); steps && steps->is_array())
      for (const auto& step : steps->items()) selectors.push_back(selector_text(step));
    return run_batch_steps(
        state, std::move(udid), std::move(*batch),
        [respond](BatchOutcome outcome) {
          if (!outcome.failure) return respond(json_response(outcome.report));
          // The refusal carries the report of the steps that ran beside its message.
          outcome.report["error"] = outcome.failure->message();
          respond(http::Response::json(outcome.failure->http_status(),
                                       json::dump(outcome.report, json::InvalidUtf8::replace)));
        },
        request.client_gone, std::move(selectors));
  }
  auto& step = std::get<BatchStep>(*action);
  const auto started = std::chrono::steady_clock::now();
  const Kind kind = step.kind();
  if (step_invalidates_snapshots(kind)) state.accessibility_cache.invalidate(udid);
  // Shared with the callback below so that the stop object lives until the step has answered, not
  // just until this function returns.
  auto stop = std::make_shared<control::StepStop>(request.client_gone);
  const std::stop_token token = stop->token();
  run_batch_step(state, udid, std::move(step),
                 [state, udid, kind, respond, stop, started, selector = selector_text(*body)](
                     AppResult<nlohmann::json> result) {
                   if (!result.ok())
                     return respond(error_response(explained(result.error(), selector, udid, elapsed_since(started))));
                   if (step_warms_up_snapshots(kind)) warm_up(state, udid);
                   nlohmann::json reply = std::move(*result);
                   // The reply is always an object with "ok". A bare result such as 5 becomes
                   // {"ok": true, "result": 5}, an object without "ok" gains it, and one that
                   // already has "ok" keeps its own value.
                   if (!reply.is_object()) reply = nlohmann::json{{"ok", true}, {"result", std::move(reply)}};
                   else if (!reply.contains("ok")) reply["ok"] = true;
                   respond(json_response(reply));
                 },
                 token);
}

}  // namespace kelmora::api::routes
