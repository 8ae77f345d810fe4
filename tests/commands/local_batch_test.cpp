// The in-process batch executor: its option readers, the selector wait over canned snapshots on
// a fake clock, and the records and refusals of runs on a device set without devices (every
// native call fails at once, so only what a step checks before it touches a device succeeds).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/local_batch.hpp"
#include "search_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::commands {
namespace {

using error::AppError;
using Json = nlohmann::json;
using test::FakeClock;
using test::NoDevices;

// A repeated option counts with its last value, so x is 25. A missing option and an unreadable one
// get different messages, and an empty value counts as unreadable. Infinity is accepted here, so a
// step that needs a finite number has to check that itself.
TEST(LocalBatchOptions, RequiredRealsTakeTheLastValueAndRefuseTheRest) {
  const BatchStepValues values{{"x", "1"}, {"x", "2.5e1"}, {"y", "ten"}, {"z", ""}, {"n", "-inf"}};
  EXPECT_EQ(*required_f64(values, "x"), 25.0);
  EXPECT_EQ(*required_f64(values, "n"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(required_f64(values, "y").error(), AppError::bad_request("--y must be numeric."));
  EXPECT_EQ(required_f64(values, "z").error(), AppError::bad_request("--z must be numeric."));
  EXPECT_EQ(required_f64(values, "w").error(), AppError::bad_request("Missing --w."));
}

// The last value of a repeated option wins before it is parsed: after "+3" the "-1" is taken, and
// since it is no valid index the selector has none. An unreadable index is dropped without an
// error. An empty label is kept as an empty string, which is not the same as no label. Option
// names must match exactly, so `element_type` and `Label` are ignored.
TEST(LocalBatchOptions, TheSelectorTakesItsFiveOptions) {
  auto selector = [](std::optional<std::string> id, std::optional<std::string> label,
                     std::optional<std::string> value, std::optional<std::string> type,
                     std::optional<std::size_t> index) { return cli::SelectorArgs{id, label, value, type, index}; };
  const struct {
    BatchStepValues values;
    cli::SelectorArgs expected;
  } cases[] = {
      {{{"id", "a"}, {"id", "b"}, {"label", ""}, {"element-type", "Button"}, {"index", "2"}},
       selector("b", "", {}, "Button", 2)},
      {{{"value", "v w"}, {"index", "x"}}, selector({}, {}, "v w", {}, {})},
      {{{"index", "+3"}, {"index", "-1"}}, selector({}, {}, {}, {}, {})},
      {{{"index", "7"}}, selector({}, {}, {}, {}, 7)},
      {{{"element_type", "Button"}, {"type", "Button"}, {"Label", "x"}}, selector({}, {}, {}, {}, {})},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_selector_from_args(c.values), c.expected);
}

// A tree whose nested "Done" button appears from read number `appears_at` on.
struct Reads {
  int appears_at;
  int reads = 0;
  error::AppResult<Json> operator()() {
    ++reads;
    // The leaf has no frame: waiting asks only whether a node matches, while a tap would also need
    // a place to touch.
    Json leaf = {{"type", "Button"}, {"AXLabel", reads >= appears_at ? "Done" : "Wait"}, {"children", Json::array()}};
    return Json{{"roots", {{{"frame", {{"width", 10}, {"height", 10}}}, {"children", {leaf}}}}}};
  }
};

TEST(LocalBatchWait, PollsUntilTheSelectorMatchesOrTheWaitEnds) {
  using ms = std::chrono::milliseconds;
  // Larger than the number of reads in any case below, so the button stays away for the whole
  // wait.
  const int never = 1'000'000;
  const AppError missed = AppError::not_found("No accessibility element matched the selector.");
  // Each row gives the expected reads and the pause between them, which together fix the timing.
  // By default the wait is 5000 ms and the pause 100. A 100 ms wait with pauses of 10 reads at 0,
  // 10 and so on up to 100, which makes 11; a 250 ms wait with pauses of 100 reads at 0, 100, 200
  // and 300. The last row has only an index, which is refused before any read.
  const struct {
    BatchStepValues values;
    int appears_at;
    std::optional<AppError> error;
    int reads;
    ms pause;  // every sleep between reads
  } cases[] = {
      {{{"label", "Done"}}, 3, {}, 3, ms(100)},
      {{{"element-type", "button"}}, 1, {}, 1, ms(0)},
      {{{"label", "Done"}, {"timeout-ms", "0"}}, never, missed, 1, ms(0)},
      // timeout-ms wins over wait-timeout-ms; polls below 10 ms count as 10.
      {{{"label", "Done"}, {"timeout-ms", "100"}, {"wait-timeout-ms", "9000"}, {"poll-interval-ms", "1"}},
       never, missed, 11, ms(10)},
      // An unreadable timeout-ms is not passed over: the default 5000 applies.
      {{{"label", "Done"}, {"timeout-ms", "x"}, {"wait-timeout-ms", "9000"}, {"poll-interval-ms", "1000"}},
       never, missed, 6, ms(1000)},
      {{{"id", "Done"}, {"wait-timeout-ms", "250"}}, never, missed, 4, ms(100)},
      {{{"index", "0"}}, 1, AppError::bad_request("wait-for/assert requires a selector flag."), 0, ms(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kelmora::json::dump(Json(c.values)));
    Reads reads{c.appears_at};
    // Sleeping only moves this clock on and records the pause, so a wait of 5000 ms takes no real
    // time.
    FakeClock clock;
    auto waited = wait_for_batch_selector(c.values, std::ref(reads), clock.clock());
    if (c.error)
      EXPECT_EQ(waited.error(), *c.error);
    else
      EXPECT_TRUE(waited.ok()) << waited.error().message();
    EXPECT_EQ(reads.reads, c.reads);
    // There is one sleep fewer than there are reads. The `max` covers the refused case, where no
    // reads would otherwise give a count of -1.
    EXPECT_EQ(clock.sleeps, std::vector<ms>(std::max(c.reads - 1, 0), c.pause));
  }
  int reads = 0;
  // A read error is passed on after one read and is not replaced by the message for a missing
  // element.
  auto failed = wait_for_batch_selector({{"label", "Done"}}, [&]() -> error::AppResult<Json> {
    ++reads;
    return AppError::native("no display");
  });
  EXPECT_EQ(failed.error(), AppError::native("no display"));
  EXPECT_EQ(reads, 1);
}

// What follows the refusal of an unknown step name: every name this executor knows.
const std::string kLocalSteps = " Steps: assert, back, button, crown, gesture, key, key-combo, key-sequence, pinch, rotate-gesture, sleep, swipe, tap, touch, type, wait-for, waitFor.";

// The rows also fix the order of checks inside a step: with a bad key and a bad modifier the key
// is reported, and an unreadable `--ms` is an error even when a usable bare duration follows. Step
// names are case-sensitive, so "Tap" earns a suggestion instead of running.
TEST(LocalBatchRun, EachFailureBecomesARecordWithItsMessage) {
  NoDevices none;
  const struct {
    std::string line;
    std::string error;  // empty: the step succeeds with `action`
    std::string action = {};
  } cases[] = {
      {"sleep 0", "", "sleep"},
      {"sleep --seconds 1 --ms 1", "", "sleep"},
      {"", "Empty batch step."},
      {"type \"abc", "Unterminated quote in batch step."},
      {"home", "Unsupported batch step `home`." + kLocalSteps},
      {"open-url https://example.com", "Unsupported batch step `open-url`." + kLocalSteps},
      {"Tap --x 1 --y 1", "Unsupported batch step `Tap`. Did you mean `tap`?" + kLocalSteps},
      {"key", "key requires a keycode or key name."},
      {"key nope", "Unsupported key `nope`."},
      {"button", "button requires a name."},
      {"gesture", "gesture requires a preset."},
      {"gesture spin --normalized", "Unsupported gesture preset `spin`."},
      {"pinch --start-distance -1 --normalized", "Pinch distances must be non-negative."},
      {"rotate-gesture --radius -5 --normalized", "Rotate gesture radius must be non-negative."},
      {"key-combo --key a", "key-combo requires --modifiers."},
      {"key-combo --modifiers shift", "key-combo requires --key."},
      {"key-combo --modifiers bogus --key zz", "Unsupported key `zz`."},
      {"key-combo --modifiers bogus --key a", "Unsupported modifier `bogus`."},
      {"key-sequence --delay-ms 0", "key-sequence requires --keycodes."},
      {"key-sequence --keys ' , '", "Key sequence must include at least one key."},
      {"swipe --start-x 10 --start-y 10 --end-x 200", "Missing --end-y."},
      {"swipe --start-x ten --start-y 1 --end-x 1 --end-y 1", "--start-x must be numeric."},
      {"swipe --start-x 1 --start-y 1 --end-x 2 --end-y 2",
       "screen size unknown; pass --normalized or --screen-width/--screen-height"},
      {"touch --y 1", "Missing --x."},
      {"touch --x -1 --y 0 --normalized", "Touch coordinates must be finite non-negative numbers."},
      {"tap --x 0.5 --normalized", "Tap requires x and y or a selector."},
      {"crown inf", "Digital Crown delta must be finite."},
      {"sleep", "sleep requires a duration, for example `sleep 500`, `sleep 500ms`, or `sleep 0.5s`."},
      {"sleep -5", "sleep requires a duration, for example `sleep 500`, `sleep 500ms`, or `sleep 0.5s`."},
      {"sleep --ms abc 20", "sleep --ms must be numeric."},
      {"waitFor --index 1", "wait-for/assert requires a selector flag."},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  // All lines go through a single run that is told to continue after failures, so one bad line
  // must not disturb the records of the lines after it.
  auto report = run_batch({}, "U", lines, std::nullopt, true);
  ASSERT_TRUE(report) << report.error().to_string();
  // With continuing switched on, failed steps show up only in the report; the separate `failure`
  // stays unset.
  ASSERT_FALSE(report->failure);
  const Json& steps = report->report["steps"];
  ASSERT_EQ(steps.size(), std::size(cases));
  std::size_t failures = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(cases[i].line);
    if (cases[i].error.empty()) {
      // A record has either `action` or `error`, not both. The whole object is compared, so an
      // extra key would fail the test, and `index` is the line's position counted from zero.
      EXPECT_EQ(steps[i], (Json{{"action", cases[i].action}, {"index", i}, {"ok", true}}));
    } else {
      ++failures;
      EXPECT_EQ(steps[i], (Json{{"error", cases[i].error}, {"index", i}, {"ok", false}}));
    }
  }
  // The expected count comes from the table itself, so a new row needs no second change here.
  EXPECT_EQ(report->report["failureCount"], failures);
  EXPECT_EQ(report->report["ok"], false);
}

TEST(LocalBatchRun, TheReportPrintsSortedAndAFailureStopsTheRun) {
  NoDevices none;
  auto report = run_batch({}, "U", {"sleep 0", "launch com.example"}, std::nullopt, true);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->failure);
  // Compared as text rather than as JSON, because sorted keys and the indent of two are part of
  // what is checked.
  EXPECT_EQ(kelmora::json::dump(report->report, kelmora::json::InvalidUtf8::fail, 2), R"({
  "failureCount": 1,
  "ok": false,
  "steps": [
    {
      "action": "sleep",
      "index": 0,
      "ok": true
    },
    {
      "error": "Unsupported batch step `launch`. Steps: assert, back, button, crown, gesture, key, key-combo, key-sequence, pinch, rotate-gesture, sleep, swipe, tap, touch, type, wait-for, waitFor.",
      "index": 1,
      "ok": false
    }
  ]
})");
  // Stopped at the failing line: its error, and the report of the lines up to it.
  auto stopped = run_batch({}, "U", {"sleep 0", "home", "sleep 0"}, std::nullopt, false);
  // The failure is carried inside a successful result, so the caller gets the error together with
  // the records made before it.
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->failure);
  // The message counts steps from 1 and the records from 0, so "step 2" here is the record with
  // index 1 below.
  EXPECT_EQ(stopped->failure->to_string(), "Batch step 2 failed: Unsupported batch step `home`." + kLocalSteps);
  // The third line, a valid sleep, has no record because the run ended before it.
  EXPECT_EQ(stopped->report, (Json{{"failureCount", 1},
                                   {"ok", false},
                                   {"steps", {{{"action", "sleep"}, {"index", 0}, {"ok", true}},
                                              {{"error", "Unsupported batch step `home`." + kLocalSteps},
                                               {"index", 1},
                                               {"ok", false}}}}}));
}

TEST(LocalBatchRun, LinesComeFromExactlyOneSource) {
  NoDevices none;
  testing::TempDir dir;
  const auto comments = dir.path() / "comments.batch";
  const auto script = dir.path() / "script.batch";
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before a run reads them.
  std::ofstream(comments) << "\n  # only notes\n\r\n";
  // Mixes Windows and Unix line ends, a blank line and indentation; two steps should remain.
  std::ofstream(script) << "# warm up\r\nsleep 0\r\n\n  sleep 1ms  \n";
  const std::string no_source = "Specify exactly one batch source: --step, --file, or --stdin.";
  // No steps and no file is refused as a missing source, not treated as an empty run.
  EXPECT_EQ(run_batch({}, "U", {}, std::nullopt, false).error().message(), no_source);
  // A file of notes alone is an empty run; the command hands its lines over as steps instead,
  // so there the empty list is refused.
  EXPECT_EQ(run_batch({}, "U", {}, comments, false)->report,
            (Json{{"failureCount", 0}, {"ok", true}, {"steps", Json::array()}}));
  // Steps and a file together get the same refusal; neither takes precedence over the other.
  EXPECT_EQ(run_batch({}, "U", {"sleep 0"}, script, false).error().message(), no_source);
  auto report = run_batch({}, "U", {}, script, false);
  ASSERT_TRUE(report) << report.error().to_string();
  // Indexes count the steps that remain, not the lines of the file: `sleep 0` stands on the second
  // line and has index 0.
  EXPECT_EQ(report->report, (Json{{"failureCount", 0},
                           {"ok", true},
                           {"steps", {{{"action", "sleep"}, {"index", 0}, {"ok", true}},
                                      {{"action", "sleep"}, {"index", 1}, {"ok", true}}}}}));
}

}  // namespace
}  // namespace kelmora::commands
