/*
 * Exercises the search for a process identifier in accessibility node trees, the choice of probe
 * points from a display size, and the asynchronous lookup that joins them. ScriptedReads answers
 * the whole-screen read and the point reads from a script and records what was asked. The lookup
 * tests hand it to run(), which blocks until a result arrives, then check that result and the
 * number of reads, which shows where the lookup stopped. Timeouts run on a real pool in real time.
 */
#include "foreground/frontmost_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "runtime/blocking_pool.hpp"
#include "text/json.hpp"

namespace kelmora::foreground {

using accessibility::SnapshotDone;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(FrontmostProcessSearch, FirstUsableIdentifierDepthFirst) {
  struct Case {
    std::string name;
    Json roots;
    std::optional<std::int64_t> pid;
  };
  // In the fraction case 12.5 is rejected, but its node's child 8 is still visited before the
  // sibling 9. The value 9223372036854775808 is one past the largest int64, so it must be skipped,
  // not wrapped to a negative number. A string under children or a bare number as a node is passed
  // over without an error.
  const Case cases[] = {
      {"first root", kelmora::json::parse_nlohmann(R"([{"pid": 4321}, {"pid": 5}])"), 4321},
      {"child of the second root", kelmora::json::parse_nlohmann(R"([{"children": []}, {"children": [{"pid": 77}]}])"), 77},
      {"a node before its children", kelmora::json::parse_nlohmann(R"([{"pid": 3, "children": [{"pid": 4}]}])"), 3},
      {"fraction is no identifier", kelmora::json::parse_nlohmann(R"([{"pid": 12.5, "children": [{"pid": 8}]}, {"pid": 9}])"), 8},
      {"integral float is no identifier", kelmora::json::parse_nlohmann(R"([{"pid": 12.0}, {"pid": 9}])"), 9},
      {"text is no identifier", kelmora::json::parse_nlohmann(R"([{"pid": "12"}, {"pid": 9}])"), 9},
      {"past the signed range", kelmora::json::parse_nlohmann(R"([{"pid": 9223372036854775808}, {"pid": 9}])"), 9},
      {"largest signed value", kelmora::json::parse_nlohmann(R"([{"pid": 9223372036854775807}])"), std::numeric_limits<std::int64_t>::max()},
      // Process 0 and negative values are no processes: the search goes on past them.
      {"process 0 is passed over", kelmora::json::parse_nlohmann(R"([{"pid": 0, "children": [{"pid": 5}]}])"), 5},
      {"negative is passed over", kelmora::json::parse_nlohmann(R"([{"pid": -1}, {"pid": 6}])"), 6},
      {"nothing", kelmora::json::parse_nlohmann(R"([{"pid": 0}, {"children": "x"}, 4])"), std::nullopt},
      {"not an array", kelmora::json::parse_nlohmann(R"({"pid": 4})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(process_identifier_in_nodes(c.roots), c.pid) << c.name;
}

TEST(FrontmostProcessProbePoints, FromTheDisplaySize) {
  struct Case {
    std::string name;
    std::optional<double> width, height;
    ProbePoints points;
  };
  const double nan = std::nan("");
  const ProbePoints defaults = {{{201, 820}, {201, 846}, {201, 92}, {201, 437}}};
  // The expected values are in points, that is, pixels divided by the scale. At scale 3, 1179x2556
  // becomes 393x852: x is 393 / 2 = 196.5, and the four y values are 852 - 54, 852 - 28, the
  // smaller of 92 and 18% of the height, and 852 / 2. At height 30 the first would be -24 and is
  // raised to 1, while the third is 5.4.
  const Case cases[] = {
      {"no session", std::nullopt, std::nullopt, defaults},
      {"scale 3", 1179, 2556, {{{196.5, 798}, {196.5, 824}, {196.5, 92}, {196.5, 426}}}},
      {"scale 2, third point capped at 92", 750, 1334, {{{187.5, 613}, {187.5, 639}, {187.5, 92}, {187.5, 333.5}}}},
      {"large tablet is scale 2", 2048, 2732, {{{512, 1312}, {512, 1338}, {512, 92}, {512, 683}}}},
      {"small display is scale 1", 640, 480, {{{320, 426}, {320, 452}, {320, 86.39999999999999}, {320, 240}}}},
      {"tiny display stays within the screen", 2, 30, {{{1, 1}, {1, 2}, {1, 5.3999999999999995}, {1, 15}}}},
      {"zero height", 1179, 0, defaults},
      {"negative width", -5, 2556, defaults},
      {"not finite", nan, 2556, defaults},
  };
  for (const auto& c : cases) {
    const auto got = probe_points_for_display(c.width, c.height);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_DOUBLE_EQ(got[i].x, c.points[i].x) << c.name << " point " << i;
      EXPECT_DOUBLE_EQ(got[i].y, c.points[i].y) << c.name << " point " << i;
    }
  }
  // From a session snapshot: integers count, other kinds give the default.
  EXPECT_DOUBLE_EQ(probe_points_for_session_snapshot({{"displayWidth", 1179}, {"displayHeight", 2556u}})[0].x, 196.5);
  // The text "1179" is not converted, and one unusable dimension is enough to lose the width of
  // 196.5 for the default, though the height is valid.
  EXPECT_DOUBLE_EQ(probe_points_for_session_snapshot({{"displayWidth", "1179"}, {"displayHeight", 2556}})[0].x, 201);
}

//! Native reads answered from a script: the whole screen, then each probe in turn. A probe
//! answered with `never` is left without an answer.
struct ScriptedReads {
  struct Answer {
    bool never = false;
    error::AppResult<Json> snapshot = Json::object();
  };
  Answer whole;
  std::vector<Answer> probes;
  // Timeouts continue the lookup on pool threads, so reads can arrive on a thread other than the
  // test's.
  std::mutex mutex;
  // An empty entry stands for the whole-screen read, so the size counts that read as well as the
  // probes.
  std::vector<std::optional<ProbePoint>> asked;
  // Callbacks of timed-out probes are kept so that run() can call them after the lookup has
  // finished.
  std::vector<SnapshotDone> unanswered;
  std::size_t probes_read = 0;

  static Answer roots(Json roots) { return {false, Json{{"roots", std::move(roots)}}}; }
  static Answer failure(std::string message) { return {false, error::AppError::native(std::move(message))}; }
  static Answer never() { return {true}; }

  FrontmostLookup lookup(std::shared_ptr<runtime::BlockingPool> pool) {
    FrontmostLookup lookup;
    lookup.read = [this](std::optional<ProbePoint> point, SnapshotDone done) {
      Answer answer;
      {
        std::lock_guard lock(mutex);
        asked.push_back(point);
        // A probe beyond the script makes at() throw instead of reading past the end.
        answer = point ? probes.at(probes_read++) : whole;
        if (answer.never) {
          unanswered.push_back(std::move(done));
          return;
        }
      }
      // Runs after the lock is released, because the callback may start the next read on this same
      // thread, and locking the mutex again there would deadlock.
      done(answer.snapshot);
    };
    lookup.points = [] { return probe_points_for_display(std::nullopt, std::nullopt); };
    lookup.after = [pool](std::chrono::steady_clock::duration delay, std::function<void()> then) {
      runtime::after_on_pool(pool, delay, std::move(then));
    };
    // Short real time: four silent probes in a row cost about 80 ms.
    lookup.probe_limit = 20ms;
    return lookup;
  }
};

ProcessIdentifierResult run(ScriptedReads& reads, bool whole_screen_first = true) {
  auto pool = std::make_shared<runtime::BlockingPool>();
  std::promise<ProcessIdentifierResult> result;
  auto done = [&](ProcessIdentifierResult r) { result.set_value(std::move(r)); };
  if (whole_screen_first) frontmost_process_identifier(reads.lookup(pool), done);
  else frontmost_process_identifier_from_points(reads.lookup(pool), done);
  // The callback refers to the local promise, so this wait must end before run() may return.
  auto answer = result.get_future().get();
  // If the lookup passed a late answer on, the promise would be set a second time and throw.
  for (auto& late : reads.unanswered) late(Json{{"roots", Json::array({{{"pid", 1}}})}});  // dropped
  return answer;
}

// An error is recorded as a test failure before it becomes an empty value, so a test that expects
// no process cannot pass on a failed lookup.
std::optional<std::int64_t> pid_of(const ProcessIdentifierResult& result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? *result : std::nullopt;
}

TEST(FrontmostProcessLookup, WholeScreenAnswersWithoutProbing) {
  ScriptedReads reads;
  reads.whole = ScriptedReads::roots(kelmora::json::parse_nlohmann(R"([{"pid": 4321}])"));
  EXPECT_EQ(pid_of(run(reads)), 4321);
  EXPECT_EQ(reads.asked.size(), 1u);
}

TEST(FrontmostProcessLookup, WholeScreenFailureEndsTheLookup) {
  ScriptedReads reads;
  reads.whole = ScriptedReads::failure("No application accessibility root returned for simulator UD-1");
  auto result = run(reads);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No application accessibility root returned for simulator UD-1");
  EXPECT_EQ(reads.asked.size(), 1u);
}

TEST(FrontmostProcessLookup, ProbesInOrderAtTheProbePoints) {
  ScriptedReads reads;
  // Process 0 at the whole screen is no answer: the probes run.
  reads.whole = ScriptedReads::roots(kelmora::json::parse_nlohmann(R"([{"pid": 0}])"));
  // The failure M1 at the second point does not stop the probing. The fourth entry, 10, would show
  // up if the search went on past 9.
  reads.probes = {ScriptedReads::roots(Json::array()), ScriptedReads::failure("M1"), ScriptedReads::roots(kelmora::json::parse_nlohmann(R"([{"pid": 9}])")),
                  ScriptedReads::roots(kelmora::json::parse_nlohmann(R"([{"pid": 10}])"))};
  EXPECT_EQ(pid_of(run(reads)), 9);
  ASSERT_EQ(reads.asked.size(), 4u);  // the fourth point is not tried
  EXPECT_FALSE(reads.asked[0].has_value());
  EXPECT_DOUBLE_EQ(reads.asked[1]->x, 201);
  EXPECT_DOUBLE_EQ(reads.asked[1]->y, 820);
  EXPECT_DOUBLE_EQ(reads.asked[3]->y, 92);
}

TEST(FrontmostProcessLookup, LastFailureWinsAndTimedOutProbesAreSkipped) {
  ScriptedReads reads;
  // Starting from the points skips the whole screen, so four reads are expected. M2 is reported
  // although a valid empty answer follows it.
  reads.probes = {ScriptedReads::failure("M1"), ScriptedReads::never(), ScriptedReads::failure("M2"),
                  ScriptedReads::roots(Json::array())};
  auto result = run(reads, false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "M2");
  EXPECT_EQ(reads.asked.size(), 4u);
}

TEST(FrontmostProcessLookup, EveryProbeTimingOutGivesNone) {
  ScriptedReads reads;
  reads.whole = ScriptedReads::roots(Json::array());
  reads.probes = {ScriptedReads::never(), ScriptedReads::never(), ScriptedReads::never(), ScriptedReads::never()};
  // Timeouts alone are no error: the result is ok and empty, after one whole-screen read and four
  // probes.
  EXPECT_EQ(pid_of(run(reads)), std::nullopt);
  EXPECT_EQ(reads.asked.size(), 5u);
}

}  // namespace
}  // namespace kelmora::foreground
