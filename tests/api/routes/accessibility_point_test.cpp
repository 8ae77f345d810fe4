/*
 * Checks how a point on a simulator or emulator screen is turned into the accessibility element
 * under it. The tests first take the pieces one at a time: the search for the deepest node, the
 * snapshot cut down to that node, and the rule that tells when a native hit test can't be
 * believed. Then they run the whole path through `accessibility_point_value` with scripted reads:
 * a hit test is answered as it is or followed by a read of the tree, while an Android id goes
 * straight to the tree search. The fakes answer inside the call, so the tests need no waiting.
 */
#include "api/routes/accessibility_point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::api::routes {

using accessibility::SnapshotDone;
using foreground::ProbePoint;

namespace {

using Json = nlohmann::json;

Json frame(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }
// A null `frame_value` leaves the "frame" key out altogether, which is how the tests build a
// frameless node. "children" is written even when it is empty, so a lookup for that key finds an
// array.
Json node(std::string id, Json frame_value, Json children = Json::array()) {
  Json out = {{"AXUniqueId", std::move(id)}, {"children", std::move(children)}};
  if (!frame_value.is_null()) out["frame"] = std::move(frame_value);
  return out;
}

//! A screen with a toolbar of two overlapping buttons, a frameless group holding a label, a
//! container of zero width and a container whose frame cannot be read.
Json screen() {
  Json transparent = {{"AXUniqueId", "group"}, {"children", Json::array({node("label", frame(10, 300, 100, 20))})}};
  Json in_screen = {{"AXUniqueId", "in-screen"}, {"frameInScreen", frame(200, 300, 50, 50)}, {"children", Json::array()}};
  // Sibling order matters here, because the search prefers later siblings: "first" covers x 10 to
  // 110 and "second" x 60 to 160, so x = 80 lies in both. Moving or resizing a node changes the
  // expected ids in several tests below.
  return node("root", frame(0, 0, 390, 844),
              Json::array({node("toolbar", frame(0, 0, 390, 100),
                                Json::array({node("first", frame(10, 10, 100, 40)), node("second", frame(60, 10, 100, 40))})),
                           transparent, in_screen, node("flat", frame(0, 400, 0, 100), Json::array({node("hidden", frame(0, 400, 50, 50))})),
                           node("bad", Json{{"x", 0}, {"y", 500}, {"width", "wide"}, {"height", 50}},
                                Json::array({node("under-bad", frame(0, 500, 50, 50))}))}));
}

// A frame holds a point when x <= px < x + width, and the same for y and height. A node without a
// frame lets the search through to its children, while a node whose frame is empty or unreadable
// ends the search for its whole subtree.
TEST(DeepestNodeAtPoint, HalfOpenFramesLaterSiblingsAndTransparentNodes) {
  struct Case {
    double x, y;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {80, 20, "second"},   // both buttons hold it: the later one is on top
      {30, 20, "first"},
      {10, 10, "first"},    // left and top edges belong to the node
      {160, 20, "toolbar"}, // right edge of "second" (60 + 100) is outside it
      {110, 50, "toolbar"}, // bottom edge of both buttons
      {20, 310, "label"},   // through the frameless group
      {220, 320, "in-screen"},
      {10, 420, "root"},    // the zero-width container hides its child
      {10, 520, "root"},    // an unreadable frame hides its subtree
      {390, 10, std::nullopt},
      {-1, 10, std::nullopt},
  };
  const Json tree = screen();
  for (const auto& c : cases) {
    // Null means that no node holds the point. The result otherwise points to a node, so the id is
    // copied out of it before comparing, and an empty optional stands for the null.
    const Json* found = deepest_node_at_point(tree, c.x, c.y);
    std::optional<std::string> id;
    if (found) id = (*found)["AXUniqueId"].get<std::string>();
    EXPECT_EQ(id, c.id) << c.x << "," << c.y;
  }
  // A transparent node is never the answer itself.
  Json lone = {{"AXUniqueId", "lone"}, {"children", Json::array()}};
  // The search may pass through a frameless node, but with no child to find below it there is
  // nothing to return, even at the origin.
  EXPECT_EQ(deepest_node_at_point(lone, 0, 0), nullptr);
}

// The answer has the shape of a snapshot with a single root: the node found, without its
// "children" key. "interactiveOnly" and "other" are dropped from the envelope, while
// "fallbackReason" is kept although its value is null.
TEST(AccessibilityPointSnapshot, OneRootWithoutChildrenAndTheListedEnvelopeKeys) {
  Json tree = {{"roots", Json::array({screen(), node("overlay", frame(0, 700, 390, 144))})},
               {"source", "native-ax"},
               {"availableSources", Json::array({"native-ax"})},
               {"fallbackReason", nullptr},
               {"includeHidden", true},
               {"interactiveOnly", true},
               {"other", 1}};
  auto point = accessibility_point_snapshot(tree, 20, 310);
  ASSERT_TRUE(point.ok()) << point.error().message();
  EXPECT_EQ(*point, kelmora::json::parse_nlohmann(R"({"roots": [{"AXUniqueId": "label", "frame": {"x": 10.0, "y": 300.0, "width": 100.0, "height": 20.0}}],
                                   "source": "native-ax", "availableSources": ["native-ax"], "fallbackReason": null,
                                   "includeHidden": true})"));
  // The later root is searched first.
  auto overlay = accessibility_point_snapshot(tree, 20, 710);
  // The point (20, 710) lies in both roots, since the screen reaches down to y = 844 and the
  // overlay starts at 700. Searching from the front would give "root" instead.
  ASSERT_TRUE(overlay.ok());
  EXPECT_EQ((*overlay)["roots"][0]["AXUniqueId"], "overlay");

  // A "roots" value that isn't an array gets the same error as an absent one. That error differs
  // from the one for a point outside all roots, so a caller can tell a broken snapshot from a
  // miss.
  auto missing = accessibility_point_snapshot(Json{{"roots", "none"}}, 1, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), error::AppError::not_found("Accessibility snapshot does not contain roots."));
  auto nothing = accessibility_point_snapshot(tree, 1000, 1000);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), error::AppError::not_found("No accessibility element contains the point."));
}

// A search is wanted in two cases: the single root doesn't hold the point, or it is a small box
// near the screen's top left corner. A root at (64, 64) still counts as near and one at x = 70
// doesn't. Where the root can't be judged, because it is missing, empty, lacks a usable frame or
// isn't alone, the hit test stands.
TEST(AccessibilityPointPlausibility, WhenTheHitTestIsReplacedByATreeSearch) {
  auto one_root = [](Json root) { return Json{{"roots", Json::array({std::move(root)})}}; };
  struct Case {
    std::string name;
    Json hit_test;
    double x, y;
    bool search;
  };
  const Case cases[] = {
      {"large root that holds the point", one_root(node("r", frame(0, 0, 390, 844))), 100, 300, false},
      {"large root the point lies beyond", one_root(node("r", frame(0, 0, 390, 844))), 400, 300, true},
      {"below a large root", one_root(node("r", frame(0, 0, 390, 844))), 100, 900, true},
      {"small root, point inside", one_root(node("r", frame(0, 0, 40, 40))), 10, 10, true},
      {"small root away from the corner", one_root(node("r", frame(70, 0, 40, 40))), 80, 10, false},
      {"frameInScreen counts", one_root(Json{{"frameInScreen", frame(64, 64, 10, 10)}}), 70, 70, true},
      {"empty root", one_root(node("r", frame(0, 0, 0, 40))), 10, 10, false},
      {"root without height", one_root(node("r", Json{{"x", 0}, {"y", 0}, {"width", 40}})), 10, 10, false},
      {"root without frame", one_root(node("r", nullptr)), 10, 10, false},
      {"two roots", Json{{"roots", Json::array({node("a", frame(0, 0, 40, 40)), node("b", frame(0, 0, 40, 40))})}}, 10, 10, false},
      {"no roots", Json{{"roots", Json::array()}}, 10, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_test_needs_tree_search(c.hit_test, c.x, c.y), c.search) << c.name;
}

// Stands in for the native and Android reads. Each native read is recorded with its arguments and
// answered by the entry of `answers` at the same position, so the test must script as many answers
// as it expects reads; one read too many makes `at` throw.
struct FakePointReads {
  struct Read {
    std::optional<ProbePoint> point;
    std::optional<std::uint64_t> depth;
  };
  std::vector<Read> reads;
  std::vector<error::AppResult<Json>> answers;
  int android_reads = 0;
  error::AppResult<Json> android_tree = Json::object();

  // The callbacks keep `this`, so the fake has to outlive the reads it hands out.
  AccessibilityPointReads make() {
    AccessibilityPointReads out;
    out.native = [this](std::optional<ProbePoint> point, std::optional<std::uint64_t> depth, SnapshotDone done) {
      reads.push_back({point, depth});
      // The read was pushed just before, so the first read has size 1 and takes answer 0.
      done(answers.at(reads.size() - 1));
    };
    out.android = [this](SnapshotDone done) {
      ++android_reads;
      done(android_tree);
    };
    return out;
  }
  error::AppResult<Json> ask(std::string udid, AccessibilityPointQuery query) {
    // Dereferenced at the end without a check. This works because both fakes call `done` before
    // they return, so the answer is set by the time the call comes back; a fake that answered
    // later would also write to a dead local.
    std::optional<error::AppResult<Json>> result;
    accessibility_point_value(make(), std::move(udid), query, [&](error::AppResult<Json> r) { result.emplace(std::move(r)); });
    return std::move(*result);
  }
};

// The check comes before any read: `answers` is empty here, so a native read would throw rather
// than give the expected error.
TEST(AccessibilityPointRoute, CoordinatesMustBeFiniteAndNotNegative) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (auto [x, y] : {std::pair{-1.0, 1.0}, {1.0, nan}, {inf, 1.0}, {1.0, -0.5}}) {
    FakePointReads fake;
    auto answer = fake.ask("UD-1", {x, y, std::nullopt});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), error::AppError::bad_request("`x` and `y` must be finite non-negative numbers."));
    EXPECT_TRUE(fake.reads.empty());
  }
  // Negative zero compares equal to zero, so a test for x < 0 lets it pass; a test of the sign bit
  // would refuse it.
  FakePointReads negative_zero;
  negative_zero.answers = {Json{{"roots", Json::array({node("r", frame(0, 0, 390, 844))})}}};
  EXPECT_TRUE(negative_zero.ask("UD-1", {-0.0, 0, std::nullopt}).ok());
}

TEST(AccessibilityPointRoute, PlausibleHitTestIsAnsweredUnchanged) {
  FakePointReads fake;
  // The child covers just the first pixel and doesn't hold (100, 300). It comes back all the same,
  // which shows that a believed hit test is neither searched nor trimmed.
  const Json hit = {{"roots", Json::array({node("r", frame(0, 0, 390, 844), Json::array({node("c", frame(0, 0, 1, 1))}))})},
                    {"source", "native-ax"}};
  fake.answers = {hit};
  auto answer = fake.ask("UD-1", {100, 300, 7});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, hit);
  ASSERT_EQ(fake.reads.size(), 1u);
  EXPECT_DOUBLE_EQ(fake.reads[0].point->x, 100);
  EXPECT_DOUBLE_EQ(fake.reads[0].point->y, 300);
  EXPECT_EQ(fake.reads[0].depth, 7u);
}

// The tiny root sits at the corner and ends at 40, so the point (80, 20) calls for a second read.
// That read carries no point, and its depth is the caller's, or 4 when the caller gave none.
TEST(AccessibilityPointRoute, ImplausibleHitTestSearchesTheTree) {
  for (std::optional<std::uint64_t> depth : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(9)}) {
    FakePointReads fake;
    fake.answers = {Json{{"roots", Json::array({node("tiny", frame(0, 0, 40, 40))})}},
                    Json{{"roots", Json::array({screen()})}, {"source", "native-ax"}}};
    auto answer = fake.ask("UD-1", {80, 20, depth});
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ((*answer)["roots"][0]["AXUniqueId"], "second");
    ASSERT_EQ(fake.reads.size(), 2u);
    EXPECT_FALSE(fake.reads[1].point.has_value());
    EXPECT_EQ(fake.reads[1].depth, depth.value_or(4));
  }
  // Errors of either read pass through unchanged.
  FakePointReads failing;
  // The first answer is a success that calls for a search, so the error comes from the tree read.
  // It is passed on instead of falling back to the tiny root.
  failing.answers = {Json{{"roots", Json::array({node("tiny", frame(0, 0, 40, 40))})}}, error::AppError::native("boom")};
  auto answer = failing.ask("UD-1", {10, 10, std::nullopt});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), error::AppError::native("boom"));
}

// The "android:" prefix picks the other read, which takes neither point nor depth. The point is
// applied to the tree afterwards by the same search, so (20, 310) finds the label as in the tests
// above.
TEST(AccessibilityPointRoute, AndroidTreeIsAlwaysSearched) {
  FakePointReads fake;
  fake.android_tree = Json{{"roots", Json::array({screen()})}, {"source", "android-uiautomator"}};
  auto answer = fake.ask("android:Pixel_8", {20, 310, 3});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["roots"][0]["AXUniqueId"], "label");
  EXPECT_EQ((*answer)["source"], "android-uiautomator");
  EXPECT_EQ(fake.android_reads, 1);
  EXPECT_TRUE(fake.reads.empty());
  fake.android_tree = error::AppError::not_found("Unknown Android emulator android:Pixel_8");
  auto unknown = fake.ask("android:Pixel_8", {20, 310, std::nullopt});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown Android emulator android:Pixel_8");
}

}  // namespace
}  // namespace kelmora::api::routes
