// The action route's answers for a failing step: alone, and inside a batch with the report of
// the steps that ran.
#include "api/routes/simulator_action.hpp"

#include <future>
#include <stop_token>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control/step_jobs.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::api::routes {
namespace {

using Json = nlohmann::json;

// The status and the parsed body of one answer, so that a report can be compared as JSON.
struct ActionAnswer {
  int status;
  Json body;
};

class SimulatorActionTest : public ::testing::Test {
 protected:
  // Posts one action and waits for its answer. The default stop token has no stop source behind
  // it, so tests that pass none can never be stopped by a departing client.
  ActionAnswer post(std::string udid, const Json& body, std::stop_token client_gone = {}) {
    http::Request request;
    request.method = "POST";
    request.headers.set("content-type", "application/json");
    request.body = body.dump();
    request.params.emplace("udid", std::move(udid));
    request.client_gone = std::move(client_gone);
    std::promise<http::Response> answered;
    simulator_action(state_, std::move(request),
                     http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
    const http::Response response = answered.get_future().get();
    return {response.status, Json::parse(response.body)};
  }

  // The pool is put in place inside the initializer, so it is there before a test can post its
  // first action.
  AppState state_ = [] {
    auto state = AppState::create(config::Config{});
    state.blocking_pool = std::make_shared<runtime::BlockingPool>();
    return state;
  }();
};

TEST_F(SimulatorActionTest, AStoppedBatchAnswersLikeItsStepAloneWithTheReport) {
  // The expected text comes from the same function that makes the stop error, so the test does not
  // depend on its wording.
  const std::string stopped = runtime::step_stopped_error().message();
  std::stop_source gone;
  // Stopping before the post means that the first check of the token already sees it, so the
  // outcome does not depend on timing.
  gone.request_stop();
  const Json keys = {{"action", "keySequence"}, {"keyCodes", {4}}};

  // The step alone, cut short by its client's leaving before its first key: the stop's 500.
  const ActionAnswer alone = post("android:Gone_Phone", keys, gone.get_token());
  EXPECT_EQ(alone.status, 500);
  EXPECT_EQ(alone.body, (Json{{"error", stopped}}));

  // The same cause inside a batch: the same status, and the report of where it stopped.
  const ActionAnswer batch = post("android:Gone_Phone", {{"action", "batch"}, {"steps", {keys, keys}}}, gone.get_token());
  EXPECT_EQ(batch.status, 500);
  // The message counts steps from 1 while "index" counts from 0. Two steps were sent but one is
  // reported, because the batch ends at the stop and the second is never started.
  EXPECT_EQ(batch.body, (Json{{"error", "Batch step 1 failed: " + stopped},
                              {"failureCount", 1},
                              {"ok", false},
                              {"steps", {{{"elapsedMs", 0}, {"error", stopped}, {"index", 0}, {"ok", false}}}}}));
}

TEST_F(SimulatorActionTest, AStepStoppedWhileItRunsEndsEvenABatchThatContinuesOnError) {
  // One worker, held busy: the batch's step waits in the queue past the batch's own check of the
  // stop, and meets the stop only when it runs.
  AppState state = AppState::create(config::Config{});
  // This needs a pool of exactly one worker; with a second one the step could run before the stop
  // is requested.
  state.blocking_pool = std::make_shared<runtime::BlockingPool>(1);
  std::promise<void> release;
  // The blocker holds the only worker until release is set. The future is shared because that
  // makes the lambda copyable, which a plain future would not.
  state.blocking_pool->spawn([held = release.get_future().share()] { held.wait(); }, [] {});

  const std::string stopped = runtime::step_stopped_error().message();
  const Json keys = {{"action", "keySequence"}, {"keyCodes", {4}}};
  http::Request request;
  request.method = "POST";
  request.headers.set("content-type", "application/json");
  request.body = Json{{"action", "batch"}, {"continueOnError", true}, {"steps", {keys}}}.dump();
  request.params.emplace("udid", "android:Gone_Phone");
  std::stop_source gone;
  request.client_gone = gone.get_token();
  std::promise<http::Response> answered;
  simulator_action(state, std::move(request),
                   http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
  // The order matters: the action is already queued, the stop comes next, and only then is the
  // worker freed. Releasing first would let the step run before it could see the stop.
  gone.request_stop();
  release.set_value();
  const http::Response response = answered.get_future().get();

  EXPECT_EQ(response.status, 500) << response.body;
  const Json body = Json::parse(response.body);
  // continueOnError covers steps that fail by themselves. A client's leaving ends the batch all
  // the same, with the 500 and the message of a batch that stopped at step 1.
  EXPECT_EQ(body["error"], "Batch step 1 failed: " + stopped);
  EXPECT_EQ(body["steps"].size(), 1u) << body;
}

TEST_F(SimulatorActionTest, AFailingStepStopsTheBatchWithTheStepsThatRan) {
  const std::string refused = "Unsupported character for HID typing: '\u00f1' (character 2 of the text); nothing was typed.";
  const Json type = {{"action", "type"}, {"text", "a\u00f1b"}};
  const Json sleep = {{"action", "sleep"}, {"ms", 0}};

  // Alone, the refused text is a 400, and the batch below must answer with that same status.
  EXPECT_EQ(post("SIM-1", type).status, 400);

  const ActionAnswer batch = post("SIM-1", {{"action", "batch"}, {"steps", {sleep, type, sleep}}});
  EXPECT_EQ(batch.status, 400);
  ASSERT_TRUE(batch.body.is_object());
  const Json& steps = batch.body["steps"];
  // Two reports for three steps: the sleep that ran and the type that failed. The last sleep does
  // not appear because it was never started.
  ASSERT_EQ(steps.size(), 2u) << batch.body;
  EXPECT_EQ(batch.body["error"], "Batch step 2 failed: " + refused);
  EXPECT_EQ((std::pair{batch.body["failureCount"], batch.body["ok"]}), (std::pair{Json(1), Json(false)}));
  // A step that succeeds carries its own answer under "result", while a failed one carries
  // "error".
  EXPECT_EQ(steps[0]["result"], (Json{{"action", "sleep"}, {"durationMs", 0}}));
  EXPECT_EQ((std::pair{steps[0]["index"], steps[0]["ok"]}), (std::pair{Json(0), Json(true)}));
  EXPECT_EQ(steps[1]["error"], refused);
  EXPECT_EQ((std::pair{steps[1]["index"], steps[1]["ok"]}), (std::pair{Json(1), Json(false)}));

  // With continueOnError the batch answers 200 and runs on.
  const ActionAnswer on = post("SIM-1", {{"action", "batch"}, {"continueOnError", true}, {"steps", {sleep, type, sleep}}});
  // All three steps are reported this time, the failed one included, and there is no top-level
  // "error" because the batch itself went through.
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body["steps"].size(), 3u);
  EXPECT_FALSE(on.body.contains("error"));
}

}  // namespace
}  // namespace kelmora::api::routes
