/*
 * Checks tapping from the ranking of single nodes, through the choice of a point in a snapshot, to
 * a whole payload ending in a touch. Tables cover the ranking and choosing functions. The payload
 * tests use TapRun, which joins scripted tree reads to a recording device, performs one payload
 * and runs its pauses, after which the error, the device events and the reads can be compared.
 * Points are fractions of the root frame: 195, 422 in a root of 390 by 844 is 0.5, 0.5.
 */
#include "accessibility/tap.hpp"

#include <gtest/gtest.h>

#include "accessibility/tree_read_fakes.hpp"
#include "json/decoder.hpp"
#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::First;
using testing::ScriptedTreeReads;

Json box(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }
// A null `f` leaves the "frame" key out, which makes an element without a frame. A frame that is
// present but holds a bad field is another case, with another message.
Json element(std::string role, std::string label, Json f) {
  Json out = {{"role", std::move(role)}, {"AXLabel", std::move(label)}};
  if (!f.is_null()) out["frame"] = std::move(f);
  return out;
}
// With the default frame, a box of 195 by 422 at the origin has its centre at 97.5, 211, which is
// the 0.25, 0.25 expected in many cases below.
Json root(Json children, Json f = box(0, 0, 390, 844)) {
  return {{"role", "AXApplication"}, {"AXLabel", "App"}, {"frame", std::move(f)}, {"children", std::move(children)}};
}
Json snapshot(std::vector<Json> roots) { return {{"roots", roots}, {"source", "native-ax"}}; }

// A helper that returns a value can't use ASSERT, so a payload that fails to read is recorded by
// EXPECT and an empty one is used to carry on.
ElementSelector selector(std::string_view text) {
  auto payload = kelmora::json::read<ElementSelectorPayload>(text);
  EXPECT_TRUE(payload.ok()) << text;
  return ElementSelector(payload.ok() ? *payload : ElementSelectorPayload{});
}

TEST(TapRanking, ActionabilityVisibilityAndArea) {
  struct Rank {
    Json node;
    int actionability;
  };
  // Rank 2 is a control, 0 a container and 1 everything else, a node without a role included.
  // "type" counts only when "role" is absent: a "role" of 5 still hides the "Button" in "type" and
  // gives 1.
  const Rank ranks[] = {
      {{{"role", "AXButton"}}, 2},
      {{{"role", "ButtonGroup"}}, 2},  // the control words are tested first
      {{{"role", "AXGroup"}}, 0},
      {{{"type", "Window"}}, 0},
      {{{"role", "AXStaticText"}, {"type", "Button"}}, 1},  // "role" decides when present
      {{{"role", 5}, {"type", "Button"}}, 1},
      {Json::object(), 1},
  };
  for (const auto& r : ranks) EXPECT_EQ(actionability_rank(r.node), r.actionability) << kelmora::json::dump(r.node);

  struct Visibility {
    Json node;
    int rank;
    double area;
  };
  // The area is the part of the frame inside 390 by 844, rounded to a whole number: at x 340 only
  // 50 of 100 points fit, so 50 by 50 gives 2500, and the corner case leaves 10 by 14, or 140.
  // Rank 3 is wholly on screen and 0 is nothing visible or no usable frame. The centre of the
  // second box lies at x = 390 exactly, so the edge still counts as inside.
  const Visibility cases[] = {
      {{{"frame", box(10, 10, 100, 50)}}, 3, 5000},
      {{{"frame", box(340, 10, 100, 50)}}, 2, 2500},    // centre inside, right half off
      {{{"frame", box(-20, 10, 100, 50)}}, 1, 4000},    // centre inside but left of the screen
      {{{"frame", box(380, 830, 100, 50)}}, 1, 140},    // overlaps a corner
      {{{"frame", box(400, 10, 100, 50)}}, 0, 0},
      {{{"frame", box(10, 10, 0, 50)}}, 0, 0},
      {{{"frame", {{"x", 1}, {"y", 1}, {"width", "w"}, {"height", 1}}}}, 0, 0},
      {{{"frameInScreen", box(10, 10, 10.5, 1)}}, 3, 11},  // 10.5 rounds away from zero
      {Json::object(), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibility_rank(c.node, 390, 844), c.rank) << kelmora::json::dump(c.node);
    EXPECT_DOUBLE_EQ(visible_area(c.node, 390, 844), c.area) << kelmora::json::dump(c.node);
  }
}

TEST(TapPointFromSnapshot, ChoosesTheElementAPersonWouldMean) {
  // A case sets either `point` or `error` and leaves the other nullopt; `error` selects the branch
  // in the loop below.
  struct Case {
    std::string name;
    Json snapshot;
    std::string selector;
    std::optional<TapPoint> point;
    std::optional<std::string> error;
  };
  const Json container = element("AXGroup", "Continue", box(0, 0, 390, 844));
  const Json inner = element("AXButton", "Continue", box(95, 400, 200, 44));
  Json container_with_button = container;
  container_with_button["children"] = Json::array({inner});
  // Matches are compared by actionability first, which is why a button without a frame beats a
  // visible group and then fails. Visibility comes next, then area, then walk order. Only the
  // first root with a match is ranked. An index skips the ranking and counts on through the roots,
  // and the point is divided by the frame of the root that holds the match: 195 + 97.5 = 292.5
  // over a width of 780, not 390. A centre beyond the screen, here 550, 950, is clamped to 1, 1.
  const Case cases[] = {
      {"button inside a container of the same label", snapshot({root(Json::array({container_with_button}))}),
       R"({"label": "Continue"})", TapPoint{195.0 / 390, 422.0 / 844}, std::nullopt},
      {"on screen over half off the bottom",
       snapshot({root(Json::array({element("AXButton", "OK", box(0, 822, 390, 44)), element("AXButton", "OK", box(0, 0, 195, 422))}))}),
       R"({"label": "OK"})", TapPoint{0.25, 0.25}, std::nullopt},
      {"the larger of two visible buttons",
       snapshot({root(Json::array({element("AXButton", "OK", box(0, 0, 39, 84.4)), element("AXButton", "OK", box(0, 0, 195, 422))}))}),
       R"({"label": "OK"})", TapPoint{0.25, 0.25}, std::nullopt},
      {"equal buttons: the first in walk order",
       snapshot({root(Json::array({element("AXButton", "OK", box(0, 0, 195, 422)), element("AXButton", "OK", box(195, 422, 195, 422))}))}),
       R"({"label": "OK"})", TapPoint{0.25, 0.25}, std::nullopt},
      {"a match in the first root wins over a better one in the second",
       snapshot({root(Json::array({element("AXGroup", "OK", box(0, 0, 195, 422))})),
                 root(Json::array({element("AXButton", "OK", box(195, 422, 195, 422))}))}),
       R"({"label": "OK"})", TapPoint{0.25, 0.25}, std::nullopt},
      {"index counts across roots without ranking",
       snapshot({root(Json::array({element("AXButton", "OK", box(0, 0, 39, 84.4))})),
                 root(Json::array({element("AXGroup", "OK", box(195, 422, 195, 422))}), box(0, 0, 780, 844))}),
       R"({"label": "OK", "index": 1})", TapPoint{292.5 / 780, 633.0 / 844}, std::nullopt},
      {"centre clamped to the screen", snapshot({root(Json::array({element("AXButton", "Far", box(500, 900, 100, 100))}))}),
       R"({"label": "Far"})", TapPoint{1, 1}, std::nullopt},
      {"the only match has no frame", snapshot({root(Json::array({element("AXButton", "Ghost", nullptr)}))}),
       R"({"label": "Ghost"})", std::nullopt, "Matched element does not expose a frame."},
      {"a frameless match of the same rank loses",
       snapshot({root(Json::array({element("AXButton", "G", nullptr), element("AXButton", "G", box(0, 0, 195, 422))}))}),
       R"({"label": "G"})", TapPoint{0.25, 0.25}, std::nullopt},
      {"a frameless match of a higher rank wins and fails",
       snapshot({root(Json::array({element("AXGroup", "G", box(0, 0, 195, 422)), element("AXButton", "G", nullptr)}))}),
       R"({"label": "G"})", std::nullopt, "Matched element does not expose a frame."},
      {"element frame field not a number",
       snapshot({root(Json::array({element("AXButton", "W", Json{{"x", 1}, {"y", 1}, {"width", nullptr}, {"height", 1}})}))}),
       R"({"label": "W"})", std::nullopt, "Missing numeric frame field `width`."},
      {"no match", snapshot({root(Json::array())}), R"({"label": "Nope"})", std::nullopt, "No accessibility element matched."},
      {"root without frame", snapshot({Json{{"children", Json::array()}}}), R"({"label": "x"})", std::nullopt,
       "Accessibility root does not expose a frame."},
      {"root height not a number", snapshot({root(Json::array(), Json{{"width", 390}, {"height", "tall"}})}), R"({"label": "x"})",
       std::nullopt, "Missing numeric frame field `height`."},
      {"roots not an array", Json{{"roots", Json::object()}}, R"({"label": "x"})", std::nullopt,
       "Accessibility snapshot does not contain roots."},
      // A root of no size is refused instead of dividing by it.
      {"empty root", snapshot({root(Json::array({element("AXButton", "OK", box(0, 0, 10, 10))}), box(0, 0, 0, 844))}),
       R"({"label": "OK"})", std::nullopt, "Accessibility root frame is empty."},
      {"negative root", snapshot({root(Json::array({element("AXButton", "OK", box(0, 0, 10, 10))}), box(0, 0, 390, -1))}),
       R"({"label": "OK"})", std::nullopt, "Accessibility root frame is empty."},
  };
  for (const auto& c : cases) {
    auto point = tap_point_from_snapshot(c.snapshot, selector(c.selector));
    if (c.error) {
      ASSERT_FALSE(point.ok()) << c.name;
      // The whole error is compared, not just its text, so malformed frames and missing roots must
      // be reported as not_found too.
      EXPECT_EQ(point.error(), error::AppError::not_found(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(point.ok()) << c.name << ": " << point.error().message();
      EXPECT_DOUBLE_EQ(point->x, c.point->x) << c.name;
      EXPECT_DOUBLE_EQ(point->y, c.point->y) << c.name;
    }
  }
}

//! A device that records what the tap did to it.
struct RecordingDevice {
  // What the device offers as its recent interactive snapshot; nullopt means it has none. It is
  // looked up at the time of the call, so a test sets it before the run.
  std::optional<Json> recent;
  // Invalidations and touches share one log, so their relative order can be compared.
  std::vector<std::string> events;
  std::vector<std::pair<TapPoint, std::uint64_t>> touches;
  // Passed to the continuation of each touch. Tests that leave it at its default expect the touch
  // to succeed.
  error::AppResult<void> touch_result;

  // The callbacks hold `this`, so the RecordingDevice has to stay in place for as long as the
  // TapDevice or a copy of it may be called.
  TapDevice make() {
    TapDevice device;
    device.recent_interactive_snapshot = [this] { return recent; };
    device.invalidate = [this] { events.push_back("invalidate"); };
    device.touch = [this](TapPoint point, std::uint64_t hold, std::function<void(error::AppResult<void>)> done) {
      events.push_back("touch");
      touches.emplace_back(point, hold);
      // Called at once, from inside the touch. The event is logged before this, so whatever the
      // continuation does to the device comes after "touch" in the log.
      done(touch_result);
    };
    return device;
  }
};

// Good for one run: `answer` keeps its first value and goes on counting calls, so a second run on
// the same object would fail the check for a single answer. The tests make a new one for each
// payload.
struct TapRun {
  ScriptedTreeReads reads;
  RecordingDevice device;
  First<error::AppResult<std::optional<Json>>> answer;

  void run(std::string_view payload_text) {
    auto payload = kelmora::json::read<TapElementPayload>(payload_text);
    ASSERT_TRUE(payload.ok()) << payload_text << ": " << payload.error().message;
    perform_tap_payload(reads.reads(), device.make(), *payload, answer.callback());
    // Pauses are only queued by the scripted reads. Without this a tap that waits between reads
    // would stop at its first pause and never answer.
    reads.drain();
    // Zero calls means that the continuation was lost, two that it was called twice; both fail
    // here.
    ASSERT_EQ(answer.calls, 1) << payload_text;
  }
  // Gives an empty string on success. It dereferences the answer, so it may be called only after a
  // run that delivered one.
  std::string error() const { return answer.value->ok() ? "" : answer.value->error().message(); }
};

TEST(TapPayload, ReadStrictly) {
  // A repeated key is refused at the top level and inside "expect", even when both values are
  // equal. Null is refused for "selector", while for "x", "expect" and "normalized" it reads
  // without error, "x" and "expect" then being absent.
  EXPECT_FALSE(kelmora::json::read<TapElementPayload>(R"({"x": 1, "x": 2})").ok());
  EXPECT_FALSE(kelmora::json::read<TapElementPayload>(R"({"selector": null})").ok());
  EXPECT_FALSE(kelmora::json::read<TapElementPayload>(R"({"expect": {"pollMs": 1, "pollMs": 1}})").ok());
  auto nulls = kelmora::json::read<TapElementPayload>(R"({"x": null, "expect": null, "normalized": null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->x.has_value());
  EXPECT_FALSE(nulls->expect.has_value());
}

TEST(TapByCoordinates, NormalizedPointsAndTheirChecks) {
  struct Case {
    std::string payload;
    std::optional<TapPoint> point;
    std::string error;
  };
  // Coordinates are fractions unless the payload says otherwise, and a value above 1 is clamped,
  // so 3 becomes 1. Negative zero passes because it doesn't compare less than zero. In the last
  // case a selector holding only "regex" names no element and doesn't count as a selector, so the
  // missing "x" is reported.
  const Case cases[] = {
      {R"({"x": 0.5, "y": 0.5})", TapPoint{0.5, 0.5}, ""},
      {R"({"x": 3, "y": 0.25})", TapPoint{1, 0.25}, ""},
      {R"({"x": -0.0, "y": 0})", TapPoint{0, 0}, ""},
      {R"({"x": -1, "y": 0})", std::nullopt, "Tap coordinates must be finite non-negative numbers."},
      {R"({"x": 0.5})", std::nullopt, "Tap requires `x` and `y` or a selector."},
      {R"({})", std::nullopt, "Tap requires `x` and `y` or a selector."},
      {R"({"selector": {"regex": true}, "y": 1})", std::nullopt, "Tap requires `x` and `y` or a selector."},
  };
  for (const auto& c : cases) {
    TapRun tap;
    tap.run(c.payload);
    EXPECT_EQ(tap.error(), c.error) << c.payload;
    if (c.point) {
      ASSERT_EQ(tap.device.touches.size(), 1u) << c.payload;
      EXPECT_EQ(tap.device.touches[0].first, *c.point) << c.payload;
      // The hold used when the payload has no "durationMs".
      EXPECT_EQ(tap.device.touches[0].second, 20u) << c.payload;
      // The cache is invalidated on both sides of the touch: a snapshot taken while the touch was
      // under way could otherwise be served afterwards with the old screen.
      EXPECT_EQ(tap.device.events, (std::vector<std::string>{"invalidate", "touch", "invalidate"})) << c.payload;
    } else {
      EXPECT_TRUE(tap.device.events.empty()) << c.payload;
    }
    // Fractions need no root size, so the tree isn't read.
    EXPECT_TRUE(tap.reads.calls.empty()) << c.payload;
  }
}

TEST(TapByCoordinates, PointsInRootCoordinates) {
  TapRun tap;
  tap.reads.otherwise = snapshot({root(Json::array())});
  // Root coordinates have to be divided by the root frame, which costs one cached read with the
  // payload's source and depth. A "durationMs" of 0 is passed on as 0 and isn't replaced by the
  // default hold.
  tap.run(R"({"x": 195, "y": 422, "normalized": false, "durationMs": 0, "source": "native-ax", "maxDepth": 2})");
  ASSERT_EQ(tap.device.touches.size(), 1u);
  EXPECT_EQ(tap.device.touches[0], (std::pair{TapPoint{0.5, 0.5}, std::uint64_t{0}}));
  ASSERT_EQ(tap.reads.calls.size(), 1u);
  EXPECT_TRUE(tap.reads.calls[0].cached);
  EXPECT_EQ(tap.reads.calls[0].options, (TreeReadOptions{"native-ax", 2, false, false}));

  struct Refusal {
    Json snapshot;
    std::string error;
  };
  const Refusal refusals[] = {
      {snapshot({root(Json::array(), box(0, 0, 0, 844))}), "Accessibility root frame is empty."},
      {snapshot({}), "Accessibility snapshot does not contain a root."},
      {snapshot({Json{{"AXLabel", "x"}}}), "Accessibility root does not expose a frame."},
      {snapshot({root(Json::array(), Json{{"width", "w"}, {"height", 1}})}), "Missing numeric frame field `width`."},
  };
  for (const auto& r : refusals) {
    TapRun refused;
    refused.reads.otherwise = r.snapshot;
    refused.run(R"({"x": 195, "y": 422, "normalized": false})");
    EXPECT_EQ(refused.error(), r.error);
    // The root is checked before the device is used, so a refused tap doesn't even invalidate the
    // cache.
    EXPECT_TRUE(refused.device.events.empty());
  }
}

TEST(TapByElement, RecentInteractiveSnapshotServesWithoutReading) {
  TapRun tap;
  tap.device.recent = snapshot({root(Json::array({element("AXButton", "Go", box(0, 0, 195, 422))}))});
  // The selector decides; "x" and "y" are not looked at.
  tap.run(R"({"selector": {"label": "Go"}, "x": -5, "y": 2, "source": "react-native", "includeHidden": true, "maxDepth": 1})");
  EXPECT_EQ(tap.error(), "");
  // Source, depth and hidden elements matter only to a read. A recent snapshot that holds a match
  // is used whatever the payload says about them.
  EXPECT_TRUE(tap.reads.calls.empty());
  ASSERT_EQ(tap.device.touches.size(), 1u);
  EXPECT_EQ(tap.device.touches[0].first, (TapPoint{0.25, 0.25}));
}

TEST(TapByElement, ReadsWhenTheRecentSnapshotHasNoPoint) {
  TapRun tap;
  tap.device.recent = snapshot({root(Json::array())});
  // The recent snapshot has no match, so the tap goes on to read: the first scripted answer has
  // none either, and the second, from the full read, has the button.
  tap.reads.script = {snapshot({root(Json::array())}), snapshot({root(Json::array({element("AXButton", "Go", box(0, 0, 195, 422))}))})};
  tap.run(R"({"selector": {"label": "Go"}})");
  EXPECT_EQ(tap.error(), "");
  // Timeout 0: the cached interactive read, then the full read.
  ASSERT_EQ(tap.reads.calls.size(), 2u);
  EXPECT_EQ(tap.reads.calls[0].options, (TreeReadOptions{std::nullopt, std::nullopt, false, true}));
  EXPECT_TRUE(tap.reads.calls[0].cached);
  EXPECT_EQ(tap.reads.calls[1].options, (TreeReadOptions{std::nullopt, std::nullopt, false, false}));
  EXPECT_EQ(tap.device.events, (std::vector<std::string>{"invalidate", "touch", "invalidate"}));
}

TEST(TapByElement, WaitingForTheElement) {
  struct Case {
    std::string payload;
    std::size_t reads;
    bool final_full_read;
  };
  // With neither an index, hidden elements nor a source given, a failed search ends with one full
  // read, since the interactive tree may lack the element. In the three cases that set one of
  // these, the single interactive read is the last. The waiting case makes 2010 / 10 + 1 = 202
  // interactive reads, and the full one makes 203.
  const Case cases[] = {
      {R"({"selector": {"label": "Go"}})", 2, true},
      {R"({"selector": {"label": "Go", "index": 0}})", 1, false},
      {R"({"selector": {"label": "Go"}, "includeHidden": true})", 1, false},
      {R"({"selector": {"label": "Go"}, "source": "react-native"})", 1, false},
      // Every 10 ms for 2 s: reads at 0, 10, …, 2010 ms, then the full read.
      {R"({"selector": {"label": "Go"}, "waitTimeoutMs": 2000, "pollMs": 5})", 203, true},
  };
  for (const auto& c : cases) {
    TapRun tap;
    tap.run(c.payload);
    EXPECT_EQ(tap.error(), "No accessibility element matched.") << c.payload;
    ASSERT_EQ(tap.reads.calls.size(), c.reads) << c.payload;
    EXPECT_EQ(!tap.reads.calls.back().options.interactive_only, c.final_full_read) << c.payload;
    // Invalidation waits until an element has been found, so a failed search leaves the device
    // untouched.
    EXPECT_TRUE(tap.device.events.empty()) << c.payload;
    // A "pollMs" of 5 is raised to 10.
    for (auto pause : tap.reads.pauses) EXPECT_EQ(pause, 10ms) << c.payload;
  }
}

TEST(TapByElement, TouchFailureLeavesTheCacheInvalidatedOnce) {
  TapRun tap;
  tap.device.recent = snapshot({root(Json::array({element("AXButton", "Go", box(0, 0, 195, 422))}))});
  tap.device.touch_result = error::AppError::native("Simulator input is not available.");
  tap.run(R"({"selector": {"label": "Go"}, "expect": {"selector": {"label": "Next"}}})");
  EXPECT_EQ(tap.error(), "Simulator input is not available.");
  // The second invalidation follows only a successful touch; the first has already happened by the
  // time the failure is known.
  EXPECT_EQ(tap.device.events, (std::vector<std::string>{"invalidate", "touch"}));
  EXPECT_TRUE(tap.reads.calls.empty());  // no expectation after a failed touch
}

TEST(TapByElement, ExpectationGivesTheCompactRecord) {
  TapRun tap;
  tap.device.recent = snapshot({root(Json::array({element("AXButton", "Go", box(0, 0, 195, 422))}))});
  Json next = element("AXStaticText", " Next ", box(10, 20, 30, 40));
  next["children"] = Json::array();
  // The first answer lacks the element, so the expectation pauses once for its "pollMs" and finds
  // it in the second.
  tap.reads.script = {snapshot({root(Json::array())}), snapshot({root(Json::array({next}))})};
  tap.run(R"({"selector": {"label": "Go"}, "expect": {"selector": {"label": " Next "}, "pollMs": 50}})");
  ASSERT_TRUE(tap.answer.value->ok()) << tap.error();
  // One star opens the kept answer and the next the AppResult, leaving the optional record. In the
  // record the label is trimmed and "children" is dropped.
  EXPECT_EQ(**tap.answer.value, kelmora::json::parse_nlohmann(R"({"role": "AXStaticText", "label": "Next",
                                                "frame": {"x": 10.0, "y": 20.0, "width": 30.0, "height": 40.0}})"));
  // Waited in native-ax at depth 8 (label only: full reads), after the touch.
  ASSERT_EQ(tap.reads.calls.size(), 2u);
  EXPECT_EQ(tap.reads.calls[0].options, (TreeReadOptions{"native-ax", 8, false, false}));
  EXPECT_EQ(tap.reads.pauses, (std::vector<ScriptedTreeReads::Duration>{50ms}));

  TapRun missing;
  missing.device.recent = tap.device.recent;
  // No script is set, so the fake answers with empty roots and the expectation can't be met. The
  // error then concerns the expectation alone: a caller can't take it as a sign that nothing was
  // touched.
  missing.run(R"({"selector": {"label": "Go"}, "expect": {"selector": {"id": "never"}, "timeoutMs": 0}})");
  EXPECT_EQ(missing.error(), "No accessibility element matched.");
  EXPECT_EQ(missing.device.touches.size(), 1u);  // the touch was delivered all the same
}

}  // namespace
}  // namespace kelmora::accessibility
