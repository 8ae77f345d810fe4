/*
 * Drives native accessibility snapshot reads against a scripted fake and checks the answer, the
 * calls that reached the fake and the metrics counters. Each test scripts results and durations
 * before it starts the read, and looks at the counters after taking the answer. Together they fix
 * the error classification, the retry rules, the duration thresholds, the deadline shared by the
 * attempts and the failure when the pool cannot run the read.
 */
#include "accessibility/native_read.hpp"

#include <gtest/gtest.h>

#include "api/routes/accessibility_fakes.hpp"
#include "metrics/counters.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using namespace std::chrono_literals;
using api::routes::testing::FakeAccessibility;
using api::routes::testing::SnapshotAnswer;
using Json = nlohmann::json;

constexpr const char* kNoRoot = "No application accessibility root returned for simulator ABC.";
constexpr const char* kNoTranslation = "No translation object returned for simulator ABC";
constexpr const char* kMismatch = "CoreSimulator.framework was changed while the process was running. Restart it.";
constexpr const char* kVersion = "Service version 1024 does not match expected service version 1025";

// The three classifications overlap: both mismatch texts are also transient and suppressed,
// whereas the missing root is transient but still shown. Retrying and hiding an error are
// therefore separate decisions.
TEST(NativeAxErrorTexts, TransientSuppressedAndMismatch) {
  struct Case {
    const char* text;
    bool mismatch, transient, suppressed;
  };
  // The row with version 7 shows that the opening words "Service version" alone do not make a
  // mismatch.
  for (const auto& c : {
           Case{kNoRoot, false, true, false},
           Case{kNoTranslation, false, true, true},
           Case{kMismatch, true, true, true},
           Case{kVersion, true, true, true},
           Case{"Service version 7 is too old", false, false, false},
           Case{"no translation object returned for simulator", false, false, false},  // case counts
           Case{"Accessibility bridge code 5: device not booted", false, false, false},
       }) {
    EXPECT_EQ(is_core_simulator_service_mismatch(c.text), c.mismatch) << c.text;
    EXPECT_EQ(is_transient_native_ax_snapshot_error(c.text), c.transient) << c.text;
    // An empty result means that the error is hidden; any other text must come back unchanged.
    auto kept = suppress_native_ax_translation_error(c.text);
    EXPECT_EQ(!kept.has_value(), c.suppressed) << c.text;
    if (kept) {
      EXPECT_EQ(*kept, c.text);
    }
  }
}

TEST(NativeSnapshotRead, PassesTheRequestAndReturnsTheSnapshotUnchanged) {
  FakeAccessibility fake;
  const Json snapshot = kelmora::json::parse_nlohmann(R"({"roots": [{"AXLabel": "App", "children": []}], "source": "native-ax"})");
  fake.script({{.result = snapshot}});
  SnapshotAnswer answer;
  accessibility_snapshot_with_retries(fake.native_reads(), "UDID-1", std::nullopt, 8, true, answer.callback());
  ASSERT_TRUE(answer.get().ok());
  EXPECT_EQ(*answer.get(), snapshot);
  auto calls = fake.calls();
  // The number of calls is asserted before indexing, and shows that a successful first attempt is
  // not repeated.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].udid, "UDID-1");
  EXPECT_FALSE(calls[0].point);
  EXPECT_EQ(calls[0].max_depth, 8u);
  EXPECT_TRUE(calls[0].interactive_only);

  SnapshotAnswer plain;
  fake.script({{.result = snapshot}});
  // The plain form takes no depth or interactive flag, so the recorded call must show no depth
  // limit and false. Its call is at index 1 because the fake keeps the earlier one.
  accessibility_snapshot(fake.native_reads(), "UDID-1", AccessibilityPoint{3.5, 4}, std::nullopt, plain.callback());
  ASSERT_TRUE(plain.get().ok());
  calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[1].point);
  EXPECT_EQ(calls[1].point->x, 3.5);
  EXPECT_FALSE(calls[1].max_depth);
  EXPECT_FALSE(calls[1].interactive_only);
}

// A read without a point makes up to five attempts while the failures are transient. A read at a
// point gets one attempt, and a failure that is not transient ends the read at once, even though a
// good result is next in the script.
TEST(NativeSnapshotRead, RetriesTransientFailures) {
  struct Case {
    const char* name;
    std::optional<AccessibilityPoint> point;
    std::vector<error::AppResult<Json>> results;
    std::size_t expected_reads;
    bool expect_ok;
  };
  const auto native = [](const char* text) { return error::AppResult<Json>(error::AppError::native(text)); };
  const Json good = {{"roots", Json::array()}, {"source", "native-ax"}};
  for (auto& c : std::vector<Case>{
           {"five transient failures", std::nullopt, {native(kNoRoot), native(kNoRoot), native(kNoRoot), native(kNoRoot), native(kNoRoot)}, 5, false},
           {"a point makes one attempt", AccessibilityPoint{1, 1}, {native(kNoRoot)}, 1, false},
           {"success on the third", std::nullopt, {native(kNoTranslation), native(kMismatch), good}, 3, true},
           {"a lasting failure ends the read", std::nullopt, {native("Simulator is not booted."), good}, 1, false},
       }) {
    FakeAccessibility fake;
    std::vector<FakeAccessibility::Read> reads;
    // The results are copied into the script, because the case's own list is still needed for the
    // error comparison at the end.
    for (auto& r : c.results) reads.push_back({.result = r});
    fake.script(std::move(reads));
    fake.otherwise = {.result = good};
    SnapshotAnswer answer;
    accessibility_snapshot_with_retries(fake.native_reads(), "UDID", c.point, std::nullopt, false, answer.callback());
    const auto& result = answer.get();
    EXPECT_EQ(result.ok(), c.expect_ok) << c.name;
    EXPECT_EQ(fake.calls().size(), c.expected_reads) << c.name;
    // Pauses lie between attempts and none follows the last one: five reads give four pauses of
    // 100 ms, a single read gives none.
    EXPECT_EQ(fake.pauses(), std::vector<FakeAccessibility::Duration>(c.expected_reads - 1, 100ms)) << c.name;
    EXPECT_EQ(fake.state.metrics->accessibility_snapshots.load(), c.expected_reads) << c.name;
    // Failed attempts count even when the read succeeds in the end: success on the third gives 3 -
    // 1 = 2 errors.
    EXPECT_EQ(fake.state.metrics->accessibility_snapshot_errors.load(), c.expected_reads - (c.expect_ok ? 1 : 0)) << c.name;
    if (!c.expect_ok) {
      // The caller gets the error of the last attempt made, unchanged.
      EXPECT_EQ(result.error(), c.results[c.expected_reads - 1].error()) << c.name;
    }
  }
}

TEST(NativeSnapshotRead, CountsSlowAttemptsAndTimeOutsByDuration) {
  struct Case {
    FakeAccessibility::Duration takes;
    std::uint64_t slow, timeouts, ms;
  };
  // Both thresholds include their own value: 2000 ms is slow and 8000 ms is also a time-out. The
  // duration is cut to whole milliseconds, so 1999.999 ms is recorded as 1999 and stays below the
  // first threshold.
  for (const auto& c : {Case{0ms, 0, 0, 0}, Case{1999ms + 999us, 0, 0, 1999}, Case{2000ms, 1, 0, 2000},
                        Case{7999ms, 1, 0, 7999}, Case{8000ms, 1, 1, 8000}, Case{9500ms, 1, 1, 9500}}) {
    FakeAccessibility fake;
    fake.script({{.result = Json::object(), .takes = c.takes}});
    SnapshotAnswer answer;
    accessibility_snapshot_with_options(fake.native_reads(), "UDID", std::nullopt, std::nullopt, false, answer.callback());
    // These reads succeed even at 9500 ms: here the time-out counter follows the measured
    // duration, and the error counter stays at 0.
    ASSERT_TRUE(answer.get().ok());
    const auto& m = *fake.state.metrics;
    EXPECT_EQ(m.accessibility_snapshot_slow.load(), c.slow) << c.ms;
    EXPECT_EQ(m.accessibility_snapshot_timeouts.load(), c.timeouts) << c.ms;
    EXPECT_EQ(m.latest_accessibility_snapshot_ms.load(), c.ms);
    EXPECT_EQ(m.max_accessibility_snapshot_ms.load(), c.ms);
    EXPECT_EQ(m.accessibility_snapshot_errors.load(), 0u);
  }
}

// The latest value follows the last attempt, 40 ms, while the maximum keeps the 900 ms of the
// failed second one. Failed attempts are therefore measured as well, not just the one that
// answers.
TEST(NativeSnapshotRead, LatestAndMaximumAcrossAttempts) {
  FakeAccessibility fake;
  const auto native = error::AppResult<Json>(error::AppError::native(kNoRoot));
  fake.script({{.result = native, .takes = 300ms}, {.result = native, .takes = 900ms}, {.result = Json::object(), .takes = 40ms}});
  SnapshotAnswer answer;
  accessibility_snapshot_with_retries(fake.native_reads(), "UDID", std::nullopt, std::nullopt, false, answer.callback());
  ASSERT_TRUE(answer.get().ok());
  EXPECT_EQ(fake.state.metrics->latest_accessibility_snapshot_ms.load(), 40u);
  EXPECT_EQ(fake.state.metrics->max_accessibility_snapshot_ms.load(), 900u);
  EXPECT_EQ(fake.state.metrics->accessibility_snapshot_errors.load(), 2u);
}

TEST(NativeSnapshotRead, AnAttemptPastEightSecondsTimesOutOnceAndIsNotRetried) {
  FakeAccessibility fake;
  fake.script({{.result = Json::object(), .held = true}});
  SnapshotAnswer answer;
  accessibility_snapshot_with_retries(fake.native_reads(), "UDID", std::nullopt, std::nullopt, false, answer.callback());
  // The attempt has to be under way before the clock moves; otherwise the deadline would be tested
  // against a read that had not started.
  fake.wait_for_reads(1);
  // The clock moves before the timer fires, so the elapsed time agrees with the limit when the
  // time-out is handled.
  fake.advance(8000ms);
  fake.fire(8000ms);
  const auto& result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), error::AppError::native("Native accessibility snapshot timed out after 8000ms."));
  // The late answer is dropped: no second call, no second count.
  fake.release();
  fake.state.blocking_pool->shutdown();
  EXPECT_EQ(answer.calls(), 1);
  EXPECT_EQ(fake.calls().size(), 1u);
  const auto& m = *fake.state.metrics;
  // One timed-out attempt raises all four counters by one: attempts, errors, time-outs and slow
  // reads.
  EXPECT_EQ(m.accessibility_snapshots.load(), 1u);
  EXPECT_EQ(m.accessibility_snapshot_errors.load(), 1u);
  EXPECT_EQ(m.accessibility_snapshot_timeouts.load(), 1u);
  EXPECT_EQ(m.accessibility_snapshot_slow.load(), 1u);
}

TEST(NativeSnapshotRead, OneDeadlineBoundsEveryAttemptOfTheRead) {
  // Transient failures that each take 3 s: the attempts share the read's 8 s, each given what
  // is left, and none starts past the deadline.
  FakeAccessibility fake;
  // Five copies are scripted, as many as the retry limit would allow, so it is the deadline and
  // not a short script that stops the read.
  const auto slow = FakeAccessibility::Read{.result = error::AppError::native(kNoRoot), .takes = 3s};
  fake.script({slow, slow, slow, slow, slow});
  SnapshotAnswer answer;
  accessibility_snapshot_with_retries(fake.native_reads(), "UDID", std::nullopt, std::nullopt, false, answer.callback());
  ASSERT_FALSE(answer.get().ok());
  // When the deadline leaves no room for another attempt, the caller gets the last attempt's own
  // error and not the time-out text.
  EXPECT_EQ(answer.get().error(), error::AppError::native(kNoRoot));
  std::vector<std::chrono::milliseconds> limits;
  for (const auto& call : fake.calls()) limits.push_back(call.limit);
  // Each attempt costs 3000 ms plus a pause of 100 ms: 8000 - 3100 = 4900, then 4900 - 3100 =
  // 1800. The third attempt still takes its 3000 ms, which passes the deadline, so there is no
  // fourth.
  EXPECT_EQ(limits, (std::vector<std::chrono::milliseconds>{8000ms, 4900ms, 1800ms}));

  // A request's own deadline, already passed: nothing is read.
  FakeAccessibility late;
  auto reads = late.native_reads();
  // The deadline is set explicitly, 1 ms before the fake's current time, so the read is late
  // before its first attempt.
  reads.deadline = late.now() - 1ms;
  SnapshotAnswer none;
  accessibility_snapshot_with_retries(reads, "UDID", std::nullopt, std::nullopt, false, none.callback());
  ASSERT_FALSE(none.get().ok());
  // With no attempt made there is no earlier error to return, so the time-out text is used; it
  // names the full 8000 ms although none of that time was spent.
  EXPECT_EQ(none.get().error(), error::AppError::native("Native accessibility snapshot timed out after 8000ms."));
  EXPECT_TRUE(late.calls().empty());
}

TEST(NativeSnapshotRead, AReadThePoolCannotRunIsAJoinFailure) {
  FakeAccessibility fake;
  // The pool is shut down before the read is started, so the task cannot be run.
  fake.state.blocking_pool->shutdown();
  SnapshotAnswer answer;
  accessibility_snapshot_with_retries(fake.native_reads(), "UDID", std::nullopt, std::nullopt, false, answer.callback());
  const auto& result = answer.get();
  ASSERT_FALSE(result.ok());
  // The failure is reported as internal, unlike the native errors of the other tests, and it is
  // not retried.
  EXPECT_EQ(result.error().kind(), error::AppError::Kind::Internal);
  EXPECT_EQ(result.error().message(), "Failed to join native accessibility snapshot task: task was cancelled");
  EXPECT_TRUE(fake.calls().empty());
  // The read counts as one error although no call reached the fake.
  EXPECT_EQ(fake.state.metrics->accessibility_snapshot_errors.load(), 1u);
}

}  // namespace
}  // namespace kelmora::accessibility
