/*
 * Runs the accessibility steps of a batch against a scripted device and checks both the answer and
 * the calls the step made on the way. A test fills the queues of a FakeStepDevice, then its run
 * method decodes the JSON step text, starts the step with a device built from that fake and drains
 * the scripted reads until the step has answered. Since the queues are consumed during the run,
 * they have to be filled first. Taps, drags, reads and pauses are recorded on the fake, so
 * budgets, clamps and call order are checked as exact values. Steps that need a stop token, or
 * that do not belong to this group, are started directly instead of through run.
 */
#include "batch_runner/accessibility_steps.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "accessibility/tree_read_fakes.hpp"
#include "text/json.hpp"

namespace kelmora::batch_runner {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using control::kMaxDragMs;
using control::NormalizedPoint;
using accessibility::TapDone;
using accessibility::TreeReadOptions;
using accessibility::testing::First;
using accessibility::testing::ScriptedTreeReads;
using batch::decode_batch_step;
using batch::ElementSelectorPayload;
using batch::TapElementPayload;

Json step_frame(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }
// The buttons made here share one frame, so only id, label and position in the tree tell them
// apart. Expected match records can therefore repeat the same frame.
Json step_button(std::string id, std::string label = "") {
  Json node = {{"AXUniqueId", std::move(id)}, {"type", "Button"}, {"frame", step_frame(10, 10, 100, 40)}};
  // An empty label leaves the key out instead of storing "". The records expected for unlabelled
  // buttons have no "label" member for the same reason.
  if (!label.empty()) node["AXLabel"] = std::move(label);
  return node;
}
// The children sit under a single Application root, which a selector for type Button does not
// match, so the buttons alone are counted. The "source" member is what query and describe are
// expected to repeat in their answers.
Json step_screen(std::vector<Json> children) {
  return {{"roots", Json::array({{{"type", "Application"}, {"AXLabel", "App"}, {"frame", step_frame(0, 0, 390, 844)},
                                  {"children", std::move(children)}}})},
          {"source", "native-ax"}};
}
// Ids follow tree order from b0 to b(n-1), so a zero-based selector index names its button
// directly: index 550 of 600 is "b550".
Json buttons(std::size_t n) {
  std::vector<Json> all;
  for (std::size_t i = 0; i < n; ++i) all.push_back(step_button("b" + std::to_string(i)));
  return step_screen(std::move(all));
}

//! The device with scripted reads, taps, drags and back presses, each recorded.
struct FakeStepDevice {
  // Holds the arguments of one drag exactly as the step passed them, so clamped durations and step
  // counts show here.
  struct Drag {
    control::NormalizedPoint start, end;
    std::uint64_t duration_ms;
    std::uint32_t steps;
    bool simulator;
  };

  // Reads are answered from its script first and from its otherwise value once the script is used
  // up.
  ScriptedTreeReads reads;
  std::deque<error::AppResult<std::optional<Json>>> tap_answers;  // then: success without a value
  std::vector<TapElementPayload> taps;
  std::deque<error::AppResult<void>> drag_answers;  // then: success
  std::vector<Drag> drags;
  int invalidations = 0;
  int back_presses = 0;
  // Default-constructed, this is a success; a test sets an error here to make the back press fail.
  error::AppResult<void> back_answer;

  // The callbacks capture this, so the fake must outlive the device and whatever step is still
  // running on it. A test that calls this itself can change the device, such as its stop token,
  // before starting the step.
  AccessibilityStepDevice device(std::string udid) {
    AccessibilityStepDevice d;
    d.udid = std::move(udid);
    d.reads = reads.reads();
    // The payload is recorded and the answer taken off the queue before done is called. A step may
    // start its next tap from inside done, and with the pop after it that nested tap would get the
    // first answer again.
    d.tap = [this](const TapElementPayload& payload, TapDone done) {
      taps.push_back(payload);
      auto answer = tap_answers.empty() ? error::AppResult<std::optional<Json>>(std::nullopt) : tap_answers.front();
      if (!tap_answers.empty()) tap_answers.pop_front();
      done(std::move(answer));
    };
    d.drag = [this](control::NormalizedPoint start, control::NormalizedPoint end, std::uint64_t duration_ms, std::uint32_t steps,
                    bool simulator, VoidDone done) {
      drags.push_back({start, end, duration_ms, steps, simulator});
      // A default result is a success, which is what an empty queue means. As with the tap, the
      // queue moves on before done runs.
      error::AppResult<void> answer;
      if (!drag_answers.empty()) {
        answer = drag_answers.front();
        drag_answers.pop_front();
      }
      done(answer);
    };
    d.invalidate = [this] { ++invalidations; };
    d.android_back = [this](VoidDone done) {
      ++back_presses;
      done(back_answer);
    };
    return d;
  }

  // The udid chooses the device kind: the default stands for a simulator, an "android:" prefix for
  // an emulator. Records are not reset between calls, so a second run on the same fake adds to the
  // counts of the first.
  error::AppResult<Json> run(std::string_view step_text, std::string udid = "SIM-1") {
    auto step = decode_batch_step(step_text);
    EXPECT_TRUE(step.ok()) << step_text << ": " << (step.ok() ? std::string() : step.error());
    // An undecodable step has already failed the expectation above; returning an error lets the
    // calling test go on without dereferencing an empty result.
    if (!step.ok()) return error::AppError::internal("undecodable test step");
    EXPECT_TRUE(is_accessibility_batch_step(*step)) << step_text;
    First<error::AppResult<Json>> answer;
    run_accessibility_batch_step(device(std::move(udid)), *step, answer.callback());
    // Steps that pause between reads finish only while the scripted reads are drained. Checking
    // the call count afterwards catches both a step that never answers and one that answers twice.
    reads.drain();
    EXPECT_EQ(answer.calls, 1) << step_text;
    if (!answer.value) return error::AppError::internal("no answer");
    return *answer.value;
  }
};

std::string describe(const error::AppResult<Json>& result) {
  return result.ok() ? kelmora::json::dump(*result) : "error " + result.error().message();
}
::testing::AssertionResult same(const error::AppResult<Json>& got, const error::AppResult<Json>& want) {
  // The ok states are compared first, so the dereference or error() that follows is used only when
  // both sides hold the same kind of outcome.
  const bool equal = got.ok() == want.ok() && (got.ok() ? *got == *want : got.error() == want.error());
  if (equal) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << describe(got) << ", want " << describe(want);
}

// The tap's three possible outcomes map to three answers: no value gives the bare action, a value
// is added under "expectation", and an error is passed on unchanged.
TEST(TapStep, GivesThePayloadToTheTapAndAddsItsExpectation) {
  const auto record = Json{{"id", "done"}, {"role", "Button"}};
  struct Case {
    error::AppResult<std::optional<Json>> tapped;
    error::AppResult<Json> result;
  };
  const Case cases[] = {
      {std::optional<Json>(), Json{{"action", "tap"}}},
      {std::optional<Json>(record), Json{{"action", "tap"}, {"expectation", record}}},
      {error::AppError::not_found("No accessibility element matched."),
       error::AppError::not_found("No accessibility element matched.")},
  };
  for (const auto& c : cases) {
    FakeStepDevice fake;
    fake.tap_answers.push_back(c.tapped);
    auto result = fake.run(R"({"action": "tap", "selector": {"id": "go"}, "waitTimeoutMs": 700,
                               "expect": {"selector": {"id": "done"}}})");
    EXPECT_TRUE(same(result, c.result));
    ASSERT_EQ(fake.taps.size(), 1u);
    EXPECT_EQ(fake.taps[0].selector.id, "go");
    EXPECT_EQ(fake.taps[0].wait_timeout_ms, 700u);
    ASSERT_TRUE(fake.taps[0].expect);
    EXPECT_EQ(fake.taps[0].expect->selector.id, "done");
    // Waiting for the element and checking the expectation are both left to the tap, so the step
    // itself reads no tree.
    EXPECT_TRUE(fake.reads.calls.empty());
  }
}

// Each attempt starts only after the one before it reported not found, and "method" in the answer
// names the one that worked. The edge swipe is the last resort and can be switched off with
// fallbackSwipe.
TEST(BackStep, SimulatorTriesTheButtonIdThenTheLabelThenTheEdgeSwipe) {
  const auto missing = error::AppError::not_found("No accessibility element matched.");
  const auto label_missing = error::AppError::not_found("Back label not found.");
  const auto drag_failed = error::AppError::native("drag failed");
  struct Case {
    std::string step;
    std::vector<error::AppResult<std::optional<Json>>> taps;
    error::AppResult<void> drag;
    error::AppResult<Json> result;
    std::vector<std::uint64_t> waits;  // "waitTimeoutMs" of each tap made
    bool dragged;
  };
  // The two taps share one time budget: the first gets at most 2000 ms and the second what is
  // left. Without timeoutMs the waits are 2000 and 3000; 1500 gives 1500 and 0, 9000 gives 2000
  // and 7000. The largest accepted value, 120000, gives 2000 and 118000.
  const std::vector<Case> cases = {
      {R"({"action": "back"})", {std::optional<Json>()}, {}, Json{{"action", "back"}, {"method", "backButtonId"}}, {2000}, false},
      {R"({"action": "back"})", {missing, std::optional<Json>()}, {}, Json{{"action", "back"}, {"method", "backLabel"}},
       {2000, 3000}, false},
      {R"({"action": "back", "timeoutMs": 1500})", {missing, label_missing}, {},
       Json{{"action", "back"}, {"method", "edgeSwipe"}}, {1500, 0}, true},
      {R"({"action": "back", "timeoutMs": 9000, "fallbackSwipe": true})", {missing, label_missing}, drag_failed, drag_failed,
       {2000, 7000}, true},
      // Without the fallback the second attempt's error is the step's, never the first's.
      {R"({"action": "back", "fallbackSwipe": false})", {missing, label_missing}, {}, label_missing, {2000, 3000}, false},
      {R"({"action": "back", "timeoutMs": 120000})", {missing, label_missing}, {},
       Json{{"action", "back"}, {"method", "edgeSwipe"}}, {2000, 118000}, true},
      // Past the bound of its taps' waits: refused before any tap (both would be, and the step
      // would swipe without having looked for the button).
      {R"({"action": "back", "timeoutMs": 18446744073709551615})", {}, {},
       error::AppError::bad_request("back `timeoutMs` cannot be more than 120000."), {}, false},
      {R"({"action": "back", "pollMs": 120001})", {}, {},
       error::AppError::bad_request("back `pollMs` cannot be more than 120000."), {}, false},
  };
  for (const auto& c : cases) {
    FakeStepDevice fake;
    fake.tap_answers.assign(c.taps.begin(), c.taps.end());
    fake.drag_answers.push_back(c.drag);
    auto result = fake.run(c.step);
    EXPECT_TRUE(same(result, c.result)) << c.step;
    std::vector<std::uint64_t> waits;
    // A tap without a wait is entered as 12345, a number no case expects, so an unset wait fails
    // the comparison instead of passing for 0.
    for (const auto& tap : fake.taps) waits.push_back(tap.wait_timeout_ms.value_or(12345));
    EXPECT_EQ(waits, c.waits) << c.step;
    // Has to be an ASSERT, because the next block indexes the first drag.
    ASSERT_EQ(fake.drags.size(), c.dragged ? 1u : 0u) << c.step;
    if (c.dragged) {
      const auto& d = fake.drags[0];
      // The swipe runs left to right at half height, from 0.02 to 0.85 of the width, with a fixed
      // duration and step count that the step's own fields do not change in these cases.
      EXPECT_EQ(std::tuple(d.start.x, d.start.y, d.end.x, d.end.y, d.duration_ms, d.steps, d.simulator),
                std::tuple(0.02, 0.5, 0.85, 0.5, 350u, 12u, true));
    }
    EXPECT_EQ(fake.back_presses, 0);
  }
}

// Both taps must carry the same fixed settings and differ only in their selector. The first answer
// is a not-found error so that the second tap is made as well.
TEST(BackStep, SimulatorTapsAreNativeShallowShortAndWithoutExpectation) {
  FakeStepDevice fake;
  fake.tap_answers = {error::AppError::not_found("none"), std::optional<Json>()};
  ASSERT_TRUE(fake.run(R"({"action": "back", "pollMs": 3})").ok());
  ASSERT_EQ(fake.taps.size(), 2u);
  for (const auto& tap : fake.taps) {
    EXPECT_FALSE(tap.x || tap.y || tap.normalized || tap.expect);
    EXPECT_EQ(tap.source, "native-ax");
    EXPECT_EQ(tap.max_depth, 8u);
    EXPECT_EQ(tap.include_hidden, false);
    EXPECT_EQ(tap.poll_ms, 3u);  // the tap applies its own floor
    EXPECT_EQ(tap.duration_ms, 20u);
  }
  // Only one field is set in each selector, so comparing whole selectors also shows that the step
  // adds no further condition, such as a type or an index.
  ElementSelectorPayload by_id, by_label;
  by_id.id = "BackButton";
  by_label.label = "Back";
  EXPECT_EQ(fake.taps[0].selector, by_id);
  EXPECT_EQ(fake.taps[1].selector, by_label);
}

// On an emulator the press replaces the whole chain of taps and swipe. A zero timeout and a
// disabled fallback therefore change nothing.
TEST(BackStep, EmulatorPressesItsBackButtonWhateverTheOtherFieldsSay) {
  FakeStepDevice fake;
  auto result = fake.run(R"({"action": "back", "timeoutMs": 0, "fallbackSwipe": false})", "android:Pixel_8");
  EXPECT_TRUE(same(result, Json{{"action", "back"}, {"method", "androidButton"}}));
  EXPECT_EQ(fake.back_presses, 1);
  EXPECT_TRUE(fake.taps.empty());
  EXPECT_TRUE(fake.drags.empty());

  // A failed press is the step's answer. Had the step gone on to the taps, this fake would have
  // let the first one succeed and the result would name "backButtonId".
  fake.back_answer = error::AppError::native("adb failed");
  EXPECT_TRUE(same(fake.run(R"({"action": "back"})", "android:Pixel_8"), error::AppError::native("adb failed")));
  // Only the exact lower-case prefix names an emulator.
  FakeStepDevice simulator;
  // With a capital A the udid is treated as a simulator's, and the empty tap queue makes the first
  // attempt succeed.
  EXPECT_TRUE(same(simulator.run(R"({"action": "back"})", "Android:Pixel_8"),
            Json{{"action", "back"}, {"method", "backButtonId"}}));
  EXPECT_EQ(simulator.back_presses, 0);
}

// The match is given in compact form: AXUniqueId becomes "id", AXLabel "label" and type "role".
// Index 1 picks the second Button because selector indexes start at zero.
TEST(WaitSteps, AnswerTheCompactRecordOfTheMatch) {
  const Json snapshot = step_screen({step_button("first", "One"), step_button("second", "Two")});
  struct Case {
    std::string step;
    error::AppResult<Json> result;
  };
  const Case cases[] = {
      {R"({"action": "waitFor", "selector": {"id": "second"}})",
       Json{{"action", "waitFor"},
            {"match", {{"id", "second"}, {"label", "Two"}, {"role", "Button"}, {"frame", step_frame(10, 10, 100, 40)}}}}},
      {R"({"action": "assert", "selector": {"type": "Button", "index": 1}})",
       Json{{"action", "assert"},
            {"match", {{"id", "second"}, {"label", "Two"}, {"role", "Button"}, {"frame", step_frame(10, 10, 100, 40)}}}}},
      {R"({"action": "assert", "selector": {"id": "third"}, "timeoutMs": 0})",
       error::AppError::not_found("No accessibility element matched.")},
  };
  for (const auto& c : cases) {
    FakeStepDevice fake;
    fake.reads.otherwise = snapshot;
    auto result = fake.run(c.step);
    EXPECT_TRUE(same(result, c.result)) << c.step;
  }

  // A read that fails ends the wait with that read's own error, not with the not-found error of an
  // element that did not appear.
  FakeStepDevice failing;
  failing.reads.script = {error::AppError::native("bridge down")};
  EXPECT_TRUE(same(failing.run(R"({"action": "waitFor", "selector": {"label": "One"}})"),
            error::AppError::native("bridge down")));
}

TEST(AssertNotStep, PollsFreshReadsUntilTheElementIsGoneOrTheTimeOutEnds) {
  const Json present = step_screen({step_button("spinner")});
  const Json absent = step_screen({step_button("other")});
  const auto still = error::AppError::bad_request("Accessibility element still matched the selector.");
  struct Case {
    std::string step;
    std::vector<Json> reads;  // then: present
    error::AppResult<Json> result;
    std::vector<std::chrono::milliseconds> pauses;
  };
  // Pauses last 100 ms by default, are raised to at least 10 ms and are cut to the time left: 250
  // ms gives 100, 100 and 50. The largest 64-bit timeout must act as a very long one; if it
  // wrapped round, the step would give up before its second read. waitForNot is answered under the
  // name "assertNot".
  const std::vector<Case> cases = {
      {R"({"action": "assertNot", "selector": {"id": "spinner"}})", {absent}, Json{{"action", "assertNot"}}, {}},
      {R"({"action": "assertNot", "selector": {"id": "spinner"}, "timeoutMs": 0})", {}, still, {}},
      {R"({"action": "waitForNot", "selector": {"id": "spinner"}, "pollMs": 3})", {present, present, absent},
       Json{{"action", "assertNot"}}, {10ms, 10ms}},
      {R"({"action": "assertNot", "selector": {"id": "spinner"}, "timeoutMs": 250})", {}, still, {100ms, 100ms, 50ms}},
      // A poll interval longer than the time-out does not hold the step beyond it.
      {R"({"action": "assertNot", "selector": {"id": "spinner"}, "timeoutMs": 1000, "pollMs": 1000000000000})", {}, still,
       {1000ms}},
      {R"({"action": "assertNot", "selector": {"id": "spinner"}, "timeoutMs": 18446744073709551615})",
       {present, absent}, Json{{"action", "assertNot"}}, {100ms}},
  };
  for (const auto& c : cases) {
    FakeStepDevice fake;
    fake.reads.otherwise = present;
    fake.reads.script.assign(c.reads.begin(), c.reads.end());
    auto result = fake.run(c.step);
    EXPECT_TRUE(same(result, c.result)) << c.step;
    std::vector<std::chrono::milliseconds> pauses;
    for (auto p : fake.reads.pauses) pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(p));
    EXPECT_EQ(pauses, c.pauses) << c.step;
    // These reads must bypass the cache, since a cached tree could go on showing an element that
    // has already gone.
    for (const auto& call : fake.reads.calls) EXPECT_FALSE(call.cached) << c.step;
  }
}

// The first read still shows the spinner, so the step polls again and meets the error. A failed
// read must not count as the element being gone, which would turn a broken connection into a
// success.
TEST(AssertNotStep, ReadsWithThePayloadsOptionsAndStopsAtAFailedRead) {
  FakeStepDevice fake;
  fake.reads.script = {step_screen({step_button("spinner")}), error::AppError::native("bridge down")};
  auto result = fake.run(R"({"action": "assertNot", "selector": {"id": "spinner"}, "source": "auto", "maxDepth": 4})");
  EXPECT_TRUE(same(result, error::AppError::native("bridge down")));
  ASSERT_EQ(fake.reads.calls.size(), 2u);
  // Source and depth come from the step text; includeHidden is absent there and reaches the read
  // as false.
  EXPECT_EQ(fake.reads.calls[0].options, (TreeReadOptions{"auto", 4, false, false}));
}

TEST(ReadLoopSteps, AStopEndsTheLoopAtOnceEvenInALongPause) {
  const auto stopped = error::AppError::internal("stopped");
  // Neither step can end by itself: b0 is in every read, "never" is in none, the timeout is the
  // largest 64-bit value and the pauses last 100 seconds. Only the stop can produce the answer.
  for (const char* text : {
           R"({"action": "assertNot", "selector": {"id": "b0"}, "timeoutMs": 18446744073709551615, "pollMs": 100000})",
           R"({"action": "scrollUntilVisible", "selector": {"id": "never"}, "timeoutMs": 18446744073709551615, "pollMs": 100000})",
       }) {
    FakeStepDevice fake;
    fake.reads.otherwise = buttons(1);
    std::stop_source stop;
    // The device is built by hand because the stop token has to be put into its reads before the
    // step starts, and because the drain must be interrupted halfway, which run does not allow.
    auto device = fake.device("SIM-1");
    device.reads.stop = stop.get_token();
    device.reads.stopped = [stopped] { return stopped; };
    auto step = decode_batch_step(std::string_view(text));
    ASSERT_TRUE(step.ok()) << text;
    First<error::AppResult<Json>> answer;
    ScriptedTreeReads::Duration answered_at{};
    // The scripted clock is noted inside the callback, at the moment of the answer. Reading it
    // after the drain could not tell an answer given at once from one given at the end of the
    // pause.
    run_accessibility_batch_step(device, *step, [&, take = answer.callback()](error::AppResult<Json> result) {
      answered_at = fake.reads.elapsed();
      take(std::move(result));
    });
    fake.reads.drain(1);  // the second read, then the loop pauses again
    ASSERT_EQ(answer.calls, 0) << text;
    const auto reads_before = fake.reads.calls.size();
    const auto stopped_at = fake.reads.elapsed();
    // The stop arrives while the loop is pausing, with its second read done and no answer given
    // yet.
    stop.request_stop();
    fake.reads.drain();
    ASSERT_EQ(answer.calls, 1) << text;
    EXPECT_TRUE(same(*answer.value, stopped)) << text;
    EXPECT_EQ(fake.reads.calls.size(), reads_before) << text;  // no read after the stop
    // Ended as soon as the stop came, not once the pause under way had run out.
    EXPECT_EQ(answered_at, stopped_at) << text;
  }
}

TEST(QueryStep, LimitsIndexAndSource) {
  struct Case {
    std::string step;
    Json snapshot;
    std::size_t count;
    std::string first_id;  // of the first match, when there is one
  };
  // Erasing the key, not setting it to null, shows that the answer still has a "source" member,
  // with a null value, when the snapshot has none.
  const Json no_source = [] {
    Json s = buttons(2);
    s.erase("source");
    return s;
  }();
  // The limit defaults to 64 and is held between 1 and 512, so 0 gives one match and 1000 gives
  // 512 of 600. An index is applied before the limit: index 1 with limit 1 gives b1, not an empty
  // list. An index past the last match, or roots that are absent or not an array, give zero
  // matches and still a successful answer.
  const Case cases[] = {
      {R"({"action": "query", "selector": {"type": "Button"}})", buttons(100), 64, "b0"},
      {R"({"action": "query", "selector": {"type": "Button"}, "limit": 0})", buttons(5), 1, "b0"},
      {R"({"action": "query", "selector": {"type": "Button"}, "limit": 1000})", buttons(600), 512, "b0"},
      {R"({"action": "query", "selector": {"type": "Button"}, "limit": 3})", buttons(2), 2, "b0"},
      {R"({"action": "query", "selector": {"type": "Button", "index": 1}, "limit": 1})", buttons(5), 1, "b1"},
      // An index beyond the 512 cap is still reached.
      {R"({"action": "query", "selector": {"type": "Button", "index": 550}})", buttons(600), 1, "b550"},
      {R"({"action": "query", "selector": {"type": "Button", "index": 3}})", buttons(2), 0, ""},
      {R"({"action": "query", "selector": {"type": "Button", "index": 18446744073709551615}})", buttons(2), 0, ""},
      {R"({"action": "query"})", Json{{"source", "native-ax"}}, 0, ""},
      {R"({"action": "query"})", Json{{"roots", "none"}}, 0, ""},
  };
  for (const auto& c : cases) {
    FakeStepDevice fake;
    fake.reads.otherwise = c.snapshot;
    auto result = fake.run(c.step);
    ASSERT_TRUE(result.ok()) << c.step << ": " << describe(result);
    EXPECT_EQ((*result)["action"], "query");
    EXPECT_EQ((*result)["ok"], true);
    EXPECT_EQ((*result)["count"], c.count) << c.step;
    ASSERT_EQ((*result)["matches"].size(), c.count) << c.step;
    if (c.count) EXPECT_EQ((*result)["matches"][0]["id"], c.first_id) << c.step;
    // The snapshot is const here, and operator[] on a const Json requires the key to exist, hence
    // the contains check first.
    EXPECT_EQ((*result)["source"], c.snapshot.contains("source") ? c.snapshot["source"] : Json()) << c.step;
    ASSERT_EQ(fake.reads.calls.size(), 1u);
    // A query looks once and does not wait for a change, so a cached tree will do, unlike in the
    // polling steps.
    EXPECT_TRUE(fake.reads.calls[0].cached);
  }

  FakeStepDevice fake;
  fake.reads.otherwise = no_source;
  auto result = fake.run(R"({"action": "query", "selector": {"id": "b1"}, "maxDepth": 2, "includeHidden": true})");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (Json{{"action", "query"},
                           {"count", 1},
                           {"matches", {{{"id", "b1"}, {"role", "Button"}, {"frame", step_frame(10, 10, 100, 40)}}}},
                           {"ok", true},
                           {"source", nullptr}}));
  EXPECT_EQ(fake.reads.calls[0].options, (TreeReadOptions{std::nullopt, 2, true, false}));
}

// The loop reads, answers if the element is there, and otherwise drags, pauses and reads again;
// scrollCount is the number of drags made before the match.
TEST(ScrollUntilVisibleStep, DragsUntilTheElementShows) {
  const Json hidden = step_screen({step_button("top")});
  const Json shown = step_screen({step_button("top"), step_button("bottom")});
  using Points = std::tuple<double, double, double, double>;
  struct Case {
    std::string step;
    std::vector<Json> reads;  // then: hidden
    std::string udid;
    error::AppResult<Json> result;
    std::size_t drags;
    Points drag;  // the drag's start and end when any
  };
  const auto match = Json{{"id", "bottom"}, {"role", "Button"}, {"frame", step_frame(10, 10, 100, 40)}};
  const auto found = [&](int count) { return Json{{"action", "scrollUntilVisible"}, {"match", match}, {"scrollCount", count}}; };
  // The direction names where to look, not how the finger moves: the default drags from 0.78 up to
  // 0.22 of the height to bring lower content into view, and "UP" does the reverse. Case is
  // ignored but spaces are not, so " down" is refused. That check comes after the first read has
  // missed, and before any drag.
  const std::vector<Case> cases = {
      // Present at once: no drag, so the direction is never looked at.
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}, "direction": "sideways"})", {shown}, "SIM-1",
       found(0), 0, {}},
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}})", {hidden, hidden, shown}, "SIM-1", found(2), 2,
       Points{0.5, 0.78, 0.5, 0.22}},
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}, "direction": "UP"})", {hidden, shown}, "SIM-1",
       found(1), 1, Points{0.5, 0.22, 0.5, 0.78}},
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}, "direction": "left"})", {hidden, shown}, "SIM-1",
       found(1), 1, Points{0.78, 0.5, 0.22, 0.5}},
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}, "direction": "Right"})", {hidden, shown},
       "android:Pixel_8", found(1), 1, Points{0.22, 0.5, 0.78, 0.5}},
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}, "timeoutMs": 0})", {}, "SIM-1",
       error::AppError::not_found("No accessibility element matched."), 0, {}},
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}, "direction": " down"})", {}, "SIM-1",
       error::AppError::bad_request("Unsupported scroll direction ` down`."), 0, {}},
      // 250 ms: reads at 0, 100, 200 and 250 ms, a drag after each but the last.
      {R"({"action": "scrollUntilVisible", "selector": {"id": "bottom"}, "timeoutMs": 250})", {}, "SIM-1",
       error::AppError::not_found("No accessibility element matched."), 3, Points{0.5, 0.78, 0.5, 0.22}},
  };
  for (const auto& c : cases) {
    FakeStepDevice fake;
    fake.reads.otherwise = hidden;
    fake.reads.script.assign(c.reads.begin(), c.reads.end());
    auto result = fake.run(c.step, c.udid);
    EXPECT_TRUE(same(result, c.result)) << c.step;
    ASSERT_EQ(fake.drags.size(), c.drags) << c.step;
    // A drag that succeeds moves the content and makes a cached tree stale, so it is followed by
    // exactly one invalidation.
    EXPECT_EQ(fake.invalidations, static_cast<int>(c.drags)) << c.step;
    for (const auto& d : fake.drags) {
      EXPECT_EQ(Points(d.start.x, d.start.y, d.end.x, d.end.y), c.drag) << c.step;
      EXPECT_EQ(d.duration_ms, 350u);
      EXPECT_EQ(d.steps, 12u);
      EXPECT_EQ(d.simulator, c.udid == "SIM-1") << c.step;
    }
    // One read comes before the first drag and one after each drag, so a match brought in by the
    // last drag is still seen.
    EXPECT_EQ(fake.reads.calls.size(), c.drags + 1) << c.step;
    for (const auto& call : fake.reads.calls) EXPECT_FALSE(call.cached) << c.step;
  }
}

// Extreme settings are clamped instead of refused: the duration to kMaxDragMs, zero steps to 1 and
// a 1 ms poll to 10 ms. A failed drag or read ends the step with its own error.
TEST(ScrollUntilVisibleStep, DragSettingsAndFailures) {
  FakeStepDevice fake;
  fake.reads.script = {step_screen({}), step_screen({step_button("x")})};
  auto result = fake.run(R"({"action": "scrollUntilVisible", "selector": {"id": "x"}, "durationMs": 18446744073709551615,
                             "steps": 0, "pollMs": 1, "source": "auto", "includeHidden": true})");
  ASSERT_TRUE(result.ok()) << describe(result);
  ASSERT_EQ(fake.drags.size(), 1u);
  EXPECT_EQ(fake.drags[0].duration_ms, control::kMaxDragMs);  // on both device kinds
  EXPECT_EQ(fake.drags[0].steps, 1u);
  EXPECT_EQ(fake.reads.pauses, std::vector<ScriptedTreeReads::Duration>{10ms});
  EXPECT_EQ(fake.reads.calls[0].options, (TreeReadOptions{"auto", std::nullopt, true, false}));

  FakeStepDevice dragging;
  // The empty braces are a success, so the second drag is the one that fails. The fake records it
  // before answering, which gives two drags but a single invalidation, as only the successful one
  // leads to it.
  dragging.drag_answers = {{}, error::AppError::native("input session lost")};
  EXPECT_TRUE(same(dragging.run(R"({"action": "scrollUntilVisible", "selector": {"id": "x"}})"),
            error::AppError::native("input session lost")));
  EXPECT_EQ(dragging.drags.size(), 2u);
  EXPECT_EQ(dragging.invalidations, 1);

  FakeStepDevice reading;
  // The failure comes on the very first read, so no drag may have been sent to the device.
  reading.reads.script = {error::AppError::native("bridge down")};
  EXPECT_TRUE(same(reading.run(R"({"action": "scrollUntilVisible", "selector": {"id": "x"}})"),
            error::AppError::native("bridge down")));
  EXPECT_TRUE(reading.drags.empty());
}

// The whole tree is answered in the same compact form as a single match, with children nested
// below their parent and the snapshot's source kept beside the roots.
TEST(DescribeStep, AnswersTheCompactSnapshotOfACachedRead) {
  FakeStepDevice fake;
  fake.reads.otherwise = step_screen({step_button("go", "Go")});
  auto result = fake.run(R"({"action": "describe", "source": "native-ax", "maxDepth": 3})");
  ASSERT_TRUE(result.ok()) << describe(result);
  // The extra pair of braces around the button makes "children" an array holding one object;
  // without it the value would be the object itself.
  const Json app = {{"role", "Application"},
                    {"label", "App"},
                    {"frame", step_frame(0, 0, 390, 844)},
                    {"children", {{{"id", "go"}, {"label", "Go"}, {"role", "Button"}, {"frame", step_frame(10, 10, 100, 40)}}}}};
  EXPECT_EQ(*result, (Json{{"action", "describe"}, {"snapshot", {{"roots", {app}}, {"source", "native-ax"}}}}));
  ASSERT_EQ(fake.reads.calls.size(), 1u);
  EXPECT_TRUE(fake.reads.calls[0].cached);
  EXPECT_EQ(fake.reads.calls[0].options, (TreeReadOptions{"native-ax", 3, false, false}));

  FakeStepDevice failing;
  failing.reads.script = {error::AppError::native("bridge down")};
  EXPECT_TRUE(same(failing.run(R"({"action": "describe"})"), error::AppError::native("bridge down")));
}

// A home step decodes well but belongs to another group. Running it here all the same must still
// call back, with an Internal error, so that a wrongly routed step does not leave its caller
// waiting. It is started directly because run expects the predicate to hold.
TEST(AccessibilitySteps, OtherStepsAreNotTheirs) {
  auto home = decode_batch_step(std::string_view(R"({"action": "home"})"));
  ASSERT_TRUE(home.ok());
  EXPECT_FALSE(is_accessibility_batch_step(*home));
  FakeStepDevice fake;
  First<error::AppResult<Json>> answer;
  run_accessibility_batch_step(fake.device("SIM-1"), *home, answer.callback());
  ASSERT_TRUE(answer.value && !answer.value->ok());
  EXPECT_EQ(answer.value->error().kind(), error::AppError::Kind::Internal);
}

}  // namespace
}  // namespace kelmora::batch_runner
