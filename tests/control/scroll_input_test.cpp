// Drags, taps and the touch steps of batches over a recording touch device.
#include "control/scroll_input.hpp"
#include "control/step_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <sstream>

namespace kelmora::control {
namespace {

// A fake that turns what it is asked to do into one text per call, so a test can compare a whole
// run, order included, with a list of strings. Asking is_tvos or stopped leaves no entry, so the
// lists do not show how often a job looks.
class RecordingDevice final : public TouchDevice {
 public:
  bool tvos = false;
  // The count covers touches alone: open, pauses and keys do not move it. With -1 no touch
  // matches, since the counter starts at 0.
  int fail_at = -1;  // the touch call (0-based) that fails
  int stop_after = -1;  // reads as stopped once this many touches were sent
  std::string fail_phase;  // a phase word that fails whenever it is sent
  std::vector<std::string> calls;

  bool is_tvos() override { return tvos; }
  error::AppResult<void> send_key(std::uint16_t usage) override {
    calls.push_back("key " + std::to_string(usage));
    return {};
  }
  error::AppResult<void> open() override {
    calls.push_back("open");
    return {};
  }
  error::AppResult<void> touch(std::string_view phase, double x, double y) override {
    // A stream prints six significant digits by default, which is why a third reads 0.333333 and a
    // whole 1 reads "1" in the expected texts.
    std::ostringstream line;
    line << phase << " " << x << "," << y;
    // Recorded before the failure is decided, so a refused touch still shows up in the list.
    calls.push_back(line.str());
    // The counter is the left operand and so goes up on every touch, also on one that fails by its
    // phase; stopped() relies on that count.
    if (touches_++ == fail_at || phase == fail_phase) return error::AppError::native("touch failed");
    return {};
  }
  void close() override { calls.push_back("close"); }
  // Returns at once, so a hold of 60 seconds costs the test nothing and the span can still be
  // checked.
  void pause(std::chrono::milliseconds span) override { calls.push_back("pause " + std::to_string(span.count())); }
  // With stop_after 0 the device reads as stopped before the first touch, with 2 once the second
  // has been sent.
  bool stopped() override { return stop_after >= 0 && touches_ >= stop_after; }

 private:
  int touches_ = 0;
};

TEST(ScrollInput, PlaysBeganEvenMovesWithPausesAndEnded) {
  RecordingDevice device;
  // Twelve steps over 350 ms give 350 / 12 = 29 ms a pause, rounded down, and 0.6 / 12 = 0.05 of
  // height a step.
  ASSERT_TRUE(run_scroll_input(device, {0.5, 0.2}, {0.5, 0.8}, 350, 12).ok());
  // Open, began, eleven pairs of a move and its pause, ended, close: 26 entries. The twelfth step
  // is the "ended" itself, which carries the exact end point.
  ASSERT_EQ(device.calls.size(), 1 + 1 + 11 * 2 + 1 + 1u);
  EXPECT_EQ(device.calls[1], "began 0.5,0.2");
  EXPECT_EQ(device.calls[2], "moved 0.5,0.25");
  EXPECT_EQ(device.calls[3], "pause 29");
  // Moves sit at the even indexes from 2 on, so 22 is the eleventh and last: 0.2 + 11 * 0.05 =
  // 0.75. Its pause is 23.
  EXPECT_EQ(device.calls[22], "moved 0.5,0.75");
  EXPECT_EQ(device.calls[24], "ended 0.5,0.8");
  EXPECT_EQ(device.calls.back(), "close");

  RecordingDevice single;
  // One step leaves no move between the ends, and therefore no pause either, whatever the
  // duration.
  ASSERT_TRUE(run_scroll_input(single, {0.1, 0.1}, {0.9, 0.9}, 500, 1).ok());
  EXPECT_EQ(single.calls, (std::vector<std::string>{"open", "began 0.1,0.1", "ended 0.9,0.9", "close"}));
}

TEST(ScrollInput, AFailedMoveLiftsTheTouchAndStillClosesTheSession) {
  RecordingDevice device;
  device.fail_at = 1;  // the first "moved"
  auto result = run_scroll_input(device, {0, 0}, {1, 1}, 300, 3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "touch failed");
  // The lift is sent at 0,0, the last point the device accepted, and not at the point of the
  // refused move. No pause follows the refusal.
  EXPECT_EQ(device.calls, (std::vector<std::string>{"open", "began 0,0", "moved 0.333333,0.333333", "ended 0,0", "close"}));
}

TEST(ScrollInput, AppleTvGetsOneRemoteKey) {
  struct Case {
    NormalizedPoint from, to;
    std::string key;
  };
  // The first drag goes 0.4 down the screen and becomes the Down arrow, 81; the second moves at
  // most 0.02 on an axis, which counts as a press of Enter, 40.
  for (const auto& c : {Case{{0.5, 0.5}, {0.5, 0.9}, "key 81"}, Case{{0.5, 0.5}, {0.51, 0.52}, "key 40"}}) {
    RecordingDevice device;
    device.tvos = true;
    ASSERT_TRUE(run_scroll_input(device, c.from, c.to, 500, 10).ok());
    // The key is the whole record: no touch session is opened, and the duration and step count
    // play no part.
    EXPECT_EQ(device.calls, std::vector<std::string>{c.key});
  }
}

TEST(NativeTap, BeganHoldEnded) {
  RecordingDevice quick;
  // A hold of 0 leaves the pause out altogether, unlike touch_step_job, which passes an explicit 0
  // on as "pause 0".
  ASSERT_TRUE(run_native_tap(quick, {0.3, 0.4}, 0).ok());
  EXPECT_EQ(quick.calls, (std::vector<std::string>{"open", "began 0.3,0.4", "ended 0.3,0.4", "close"}));

  RecordingDevice held;
  ASSERT_TRUE(run_native_tap(held, {0.3, 0.4}, 250).ok());
  EXPECT_EQ(held.calls[2], "pause 250");

  RecordingDevice failing;
  failing.fail_at = 0;
  EXPECT_FALSE(run_native_tap(failing, {0.3, 0.4}, 250).ok());
  // The "began" was refused, so nothing is down: there is no hold and no "ended", but the opened
  // session is still closed.
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"open", "began 0.3,0.4", "close"}));

  RecordingDevice tv;
  tv.tvos = true;
  ASSERT_TRUE(run_native_tap(tv, {0.3, 0.4}, 250).ok());
  EXPECT_EQ(tv.calls, std::vector<std::string>{"key 40"});
}

TEST(TouchSteps, TouchChoosesItsEventsByDownAndUp) {
  struct Case {
    TouchStep step;
    std::vector<std::string> calls;
  };
  // A step reads x, y, phase, down, up, hold. Points are clamped to 0..1, and an unset hold
  // between down and up is 100 ms. The phase counts only when both flags are false, as the "moved"
  // with down set shows; with no phase either, the touch begins. The last hold, 2^63, is one more
  // than a signed 64-bit count can hold.
  const std::vector<Case> cases = {
      {{1.5, -0.2, {}, true, true, {}}, {"open", "began 1,0", "pause 100", "ended 1,0", "close"}},
      {{0.5, 0.5, {}, true, true, 0}, {"open", "began 0.5,0.5", "pause 0", "ended 0.5,0.5", "close"}},
      {{0.5, 0.5, "moved", true, false, {}}, {"open", "began 0.5,0.5", "close"}},
      {{0.5, 0.5, {}, false, true, {}}, {"open", "ended 0.5,0.5", "close"}},
      {{0.5, 0.5, "moved", false, false, {}}, {"open", "moved 0.5,0.5", "close"}},
      {{0.5, 0.5, {}, false, false, {}}, {"open", "began 0.5,0.5", "close"}},
      // A hold beyond the job's pause budget is cut to it.
      {{0, 0, {}, true, true, std::uint64_t{1} << 63}, {"open", "began 0,0", "pause 120000", "ended 0,0", "close"}},
  };
  for (const auto& c : cases) {
    RecordingDevice device;
    ASSERT_TRUE(touch_step_job(device, c.step).ok());
    EXPECT_EQ(device.calls, c.calls);
  }
}

TEST(TouchSteps, AppleTvTouchIsARemoteKeyOrNothing) {
  struct Case {
    TouchStep step;
    std::vector<std::string> calls;
    bool ok = true;
  };
  // Enter is sent when the touch comes up within the step: by both flags, or by an ending phase,
  // read without regard to case or outer blanks. A touch that only goes down or moves succeeds and
  // sends nothing, while the unknown phase "tap" is refused.
  const std::vector<Case> cases = {
      {{0.5, 0.5, {}, true, true, {}}, {"key 40"}},
      {{0.5, 0.5, {}, true, false, {}}, {}},
      {{0.5, 0.5, "moved", false, false, {}}, {}},
      {{0.5, 0.5, "Ended ", false, false, {}}, {"key 40"}},
      {{0.5, 0.5, "tap", false, false, {}}, {}, false},
  };
  for (const auto& c : cases) {
    RecordingDevice device;
    device.tvos = true;
    EXPECT_EQ(touch_step_job(device, c.step).ok(), c.ok);
    EXPECT_EQ(device.calls, c.calls);
  }
}

TEST(TouchSteps, SequenceLiftsATouchThatIsDownWhenAnEventFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RecordingDevice refused;
  // Events are checked as they come up, so the two before the NaN have already been played. The
  // refusal then lifts the touch at 0.4,0.5, the last point sent. An event without a delay adds no
  // pause.
  auto result = touch_sequence_step_job(refused, {{0.2, 0.3, "began", 5}, {0.4, 0.5, "moved", {}}, {nan, 0.5, "moved", {}}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "touchSequence requires finite normalized x and y.");
  EXPECT_EQ(refused.calls,
            (std::vector<std::string>{"open", "began 0.2,0.3", "pause 5", "moved 0.4,0.5", "ended 0.4,0.5", "close"}));

  RecordingDevice failing;
  failing.fail_phase = "wiggle";
  EXPECT_FALSE(touch_sequence_step_job(failing, {{0.2, 0.3, "began", {}}, {0.4, 0.5, "wiggle", {}}}).ok());
  // The unknown word goes to the device as it is, and the device's failure ends the run. The lift
  // uses 0.2,0.3, because the failed event does not become the current point.
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"open", "began 0.2,0.3", "wiggle 0.4,0.5", "ended 0.2,0.3", "close"}));

  // Nothing is down after an "ended": a later failure sends no further "ended".
  RecordingDevice lifted;
  lifted.fail_phase = "wiggle";
  EXPECT_FALSE(touch_sequence_step_job(lifted, {{0.2, 0.3, "began", {}}, {0.2, 0.3, "ended", {}}, {1.5, 0.5, "wiggle", {}}}).ok());
  EXPECT_EQ(lifted.calls, (std::vector<std::string>{"open", "began 0.2,0.3", "ended 0.2,0.3", "wiggle 1,0.5", "close"}));
}

TEST(TouchSteps, SwipeClampsAndGestureDoesNot) {
  RecordingDevice swipe;
  // Both ends are clamped before the path is divided: 0 to 1 in four steps moves 0.25 at a time,
  // with 1000 / 4 = 250 ms between.
  ASSERT_TRUE(swipe_step_job(swipe, {{-1, 0.5}, {2, 0.5}, 1000, 4}).ok());
  EXPECT_EQ(swipe.calls, (std::vector<std::string>{"open", "began 0,0.5", "moved 0.25,0.5", "pause 250", "moved 0.5,0.5",
                                                   "pause 250", "moved 0.75,0.5", "pause 250", "ended 1,0.5", "close"}));
  RecordingDevice gesture;
  // The gesture keeps -1 and 2, so its middle is 0.5. Its own duration is unset and the 300 passed
  // beside it applies, 150 ms for each of two steps.
  ASSERT_TRUE(gesture_step_job(gesture, {{-1, 0.5}, {2, 0.5}, {}, 2}, 300).ok());
  EXPECT_EQ(gesture.calls, (std::vector<std::string>{"open", "began -1,0.5", "moved 0.5,0.5", "pause 150", "ended 2,0.5", "close"}));

  // Apple TV: clamped first, so (-1, 0.5) to (0.02, 0.5) is a press of Enter.
  RecordingDevice tv;
  tv.tvos = true;
  // After clamping the movement is 0.02. Taken from -1 it would be 1.02 and give the Right arrow.
  ASSERT_TRUE(swipe_step_job(tv, {{-1, 0.5}, {0.02, 0.5}, {}, {}}).ok());
  EXPECT_EQ(tv.calls, std::vector<std::string>{"key 40"});

  // Steps are bounded: a drag of 2^32 - 1 steps plays the largest count.
  RecordingDevice many;
  ASSERT_TRUE(swipe_step_job(many, {{0, 0}, {1, 1}, 0, 4294967295u}).ok());
  // The duration is 0, yet each move still has its pause entry, hence the factor of two.
  EXPECT_EQ(many.calls.size(), 1 + 1 + (kMaxDragSteps - 1) * 2 + 1 + 1u);
}

TEST(TouchSteps, QuotedCharacterOfTheTypingRefusal) {
  // A printable character stands as itself, and quote, backslash, tab and NUL get their short
  // escapes. The combining accent U+0301 and the control character 7 are written as lower-case hex
  // without leading zeros.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {U'\u00f1', "'\u00f1'"}, {U'\'', "'\\''"}, {U'\\', "'\\\\'"}, {U'\t', "'\\t'"}, {U'\0', "'\\0'"},
      {U'\u0301', "'\\u{301}'"}, {U'\u0007', "'\\u{7}'"}, {U'\u00e9', "'\u00e9'"},
  };
  for (const auto& [c, quoted] : cases) EXPECT_EQ(quoted_character(c), quoted) << static_cast<std::uint32_t>(c);
}

TEST(TouchSteps, ATextIsCheckedWholeBeforeTyping) {
  // The first character without a HID key and its place, counted in characters.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"Hi there!\t~\n", std::nullopt},
      {"Tz\u00e9", "'\u00e9' (character 3 of the text)"},
      {"\u65e5\u00e9", "'\u65e5' (character 1 of the text)"},
      {"a\u00fcb\u00e9", "'\u00fc' (character 2 of the text)"},
      {"ab\xff", "'\ufffd' (character 3 of the text)"},
      {"a\x7f", "'\\u{7f}' (character 2 of the text)"},
  };
  for (const auto& [text, refused] : cases) {
    const auto got = refuse_untypable_text(text);
    // Must stop the test on a mismatch: the lines below read *refused, which would be empty if a
    // text were refused unexpectedly.
    ASSERT_EQ(got.has_value(), refused.has_value()) << text;
    if (!got) continue;
    EXPECT_EQ(got->kind(), error::AppError::Kind::BadRequest);
    EXPECT_EQ(got->message(), "Unsupported character for HID typing: " + *refused + "; nothing was typed.") << text;
  }
}

// A device that reads as stopped: each job ends at its next event, lifting a touch that is down.
TEST(StoppedSteps, EachJobEndsAtItsNextEventAndLiftsWhatIsDown) {
  const std::string stopped = runtime::step_stopped_error().message();
  struct Case {
    const char* name;
    int stop_after;
    std::function<error::AppResult<void>(TouchDevice&)> job;
    std::vector<std::string> calls;
  };
  const std::vector<api::routes::TouchSequenceEvent> sequence = {
      {0.1, 0.1, "began", 0}, {0.2, 0.2, "moved", 0}, {0.3, 0.3, "moved", 0}, {0.3, 0.3, "ended", 0}};
  // A stop during a hold or a pause is noticed after the pause entry, then the touch is lifted
  // where it last was, as at 0.333333 for the drag. With nothing down yet, the session is just
  // opened and closed. In the sequence a delay of 0 leaves no pause entry.
  const Case cases[] = {
      {"hold of a touch", 1, [](TouchDevice& d) { return touch_step_job(d, {0.5, 0.5, {}, true, true, 60'000}); },
       {"open", "began 0.5,0.5", "pause 60000", "ended 0.5,0.5", "close"}},
      {"touch going down", 0, [](TouchDevice& d) { return touch_step_job(d, {0.5, 0.5, {}, true, false, {}}); },
       {"open", "close"}},
      {"sequence", 2, [&](TouchDevice& d) { return touch_sequence_step_job(d, sequence); },
       {"open", "began 0.1,0.1", "moved 0.2,0.2", "ended 0.2,0.2", "close"}},
      {"drag", 2, [](TouchDevice& d) { return run_scroll_input(d, {0, 0}, {1, 1}, 300, 3); },
       {"open", "began 0,0", "moved 0.333333,0.333333", "pause 100", "ended 0.333333,0.333333", "close"}},
      {"tap hold", 1, [](TouchDevice& d) { return run_native_tap(d, {0.4, 0.6}, 60'000); },
       {"open", "began 0.4,0.6", "pause 60000", "ended 0.4,0.6", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDevice device;
    device.stop_after = c.stop_after;
    auto result = c.job(device);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), stopped);
    EXPECT_EQ(device.calls, c.calls);
  }
  // A lift alone still goes.
  RecordingDevice lifting;
  lifting.stop_after = 0;
  // An "ended" alone succeeds on a stopped device; refusing it would leave a touch down.
  EXPECT_TRUE(touch_step_job(lifting, {0.5, 0.5, {}, false, true, {}}).ok());
  EXPECT_EQ(lifting.calls, (std::vector<std::string>{"open", "ended 0.5,0.5", "close"}));
}

TEST(StoppedSteps, AStepStopFollowsItsClientAndTheServiceStop) {
  std::stop_source client;
  StepStop step(client.get_token());
  EXPECT_FALSE(step.token().stop_requested());
  client.request_stop();
  EXPECT_TRUE(step.token().stop_requested());
  // The service's stop is for good and process-wide: a child process of its own.
  EXPECT_EXIT(
      {
        StepStop running;
        stop_step_jobs();
        StepStop later;
        std::exit(running.token().stop_requested() && later.token().stop_requested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelmora::control
