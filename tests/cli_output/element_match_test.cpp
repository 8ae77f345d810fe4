// Selectors against accessibility nodes: the match rule, the selector JSON and the element and
// point a tap chooses in a snapshot.
#include "cli_output/element_match.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::cli_output {
namespace {

using Json = nlohmann::json;

// Builds a selector from positional arguments, so a row names just the options it needs: `sel({},
// "Save")` has a label and no id. An option left out stays absent rather than empty, and an absent
// option sets no condition.
cli::SelectorArgs sel(std::optional<std::string> id, std::optional<std::string> label = {},
                 std::optional<std::string> value = {}, std::optional<std::string> type = {},
                 std::optional<std::size_t> index = {}) {
  return cli::SelectorArgs{std::move(id), std::move(label), std::move(value), std::move(type), index};
}

// An id takes the place of the label test, but the element type still counts: the node with id "a"
// and no type fails against "a" plus "button". Labels compare exactly, and a `title` can match
// even when `AXLabel` holds other text. Types ignore case, and `role` is read only when `type` is
// no text, so the "Cell" row fails despite its role.
TEST(ElementMatches, Table) {
  struct Case {
    const char* node;
    cli::SelectorArgs selector;
    bool matches;
  } cases[] = {
      {R"({"AXUniqueId": "a", "AXLabel": "x"})", sel("a", "b"), true},  // only the id is tested
      {R"({"AXLabel": "b"})", sel("a", "b"), false},
      {R"({"inspectorId": "a"})", sel("a"), true},
      {R"({"AXIdentifier": 1, "identifier": "a"})", sel("a"), true},
      {R"({"AXLabel": "Save "})", sel({}, "Save"), false},  // no trimming
      {R"({"AXLabel": "Close", "title": "Save"})", sel({}, "Save"), true},
      {R"({"AXLabel": "save"})", sel({}, "Save"), false},
      {R"({"text": "Save"})", sel({}, "Save"), false},
      {R"({"value": "3"})", sel({}, {}, "3"), true},
      {R"({"type": "Button"})", sel({}, {}, {}, "button"), true},
      {R"({"type": "Cell", "role": "Button"})", sel({}, {}, {}, "button"), false},
      {R"({"type": 4, "role": "BUTTON"})", sel({}, {}, {}, "button"), true},
      {R"({"AXUniqueId": "a"})", sel("a", {}, {}, "button"), false},
      {R"({"anything": true})", sel({}, {}, {}, {}, 2), true},  // index alone matches every node
      {R"(7)", sel({}), true},
      {R"(7)", sel("a"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(element_matches(kelmora::json::parse_nlohmann(c.node), c.selector), c.matches) << c.node;
}

// The walk tests a node before its children and finishes one child's subtree before the next. That
// order is a contract, because a selector's index counts matches in it.
TEST(ElementWalks, PreOrderAndContainment) {
  // The matches point into this tree, so it has to outlive them. The string "junk" among the
  // children is passed over without ending the walk.
  const Json tree = kelmora::json::parse_nlohmann(R"({"AXLabel": "a", "children": [{"AXLabel": "b", "children": [{"AXLabel": "a"}]},
                                   {"AXLabel": "a"}, "junk"]})");
  std::vector<ElementMatch> matches;
  collect_matching_elements(tree, sel({}, "a"), matches, 390, 844);
  ASSERT_EQ(matches.size(), 3u);
  // Addresses are compared, not contents: the second and third match are equal as JSON, so
  // comparing values could not tell a wrong order from the right one.
  EXPECT_EQ(matches[0].node, &tree);
  EXPECT_EQ(matches[1].node, &tree["children"][0]["children"][0]);
  EXPECT_EQ(matches[2].node, &tree["children"][1]);
  // The root size handed to the walk travels with each match, down to nested ones, so that a frame
  // can later be scaled to its own root.
  EXPECT_EQ(matches[2].root_height, 844);
  EXPECT_TRUE(node_contains_matching_element(tree, sel({}, "b")));
  EXPECT_FALSE(node_contains_matching_element(tree, sel({}, "c")));
}

// Either `type` or `role` can make a node actionable, so "Static" with the role "Link" passes.
// This differs from the selector's type test, which ignores `role` once `type` is text.
TEST(ElementWalks, ActionableKinds) {
  for (auto [node, actionable] : std::initializer_list<std::pair<const char*, bool>>{
           {R"({"type": "Button"})", true},
           {R"({"role": "AXTextField"})", true},
           {R"({"type": "TableViewCell"})", true},
           {R"({"type": "Static", "role": "Link"})", true},
           {R"({"type": "StaticText", "role": "Image"})", false},
           {R"({"className": "Button"})", false}})
    EXPECT_EQ(is_actionable_element(kelmora::json::parse_nlohmann(node)), actionable) << node;
}

// Absent options are written as null instead of being left out, so a reader of the JSON can rely
// on the same keys for each selector.
TEST(SelectorJson, AlwaysFiveKeys) {
  EXPECT_EQ(kelmora::json::dump(cli::SelectorArgs::to_json(sel("a"))),
            R"({"elementType":null,"id":"a","index":null,"label":null,"value":null})");
  EXPECT_EQ(kelmora::json::dump(cli::SelectorArgs::to_json(sel({}, "L", "V", "button", 2))),
            R"({"elementType":"button","id":null,"index":2,"label":"L","value":"V"})");
}

// Both arguments are pasted in as raw JSON text, so they must be valid JSON by themselves; that
// also lets a test pass `null` as the root frame.
Json snapshot_with(const char* children, const char* root_frame = R"({"x": 0, "y": 0, "width": 400, "height": 800})") {
  return kelmora::json::parse_nlohmann(std::string(R"({"roots": [{"frame": )") + root_frame + R"(, "children": )" + children + "}]}");
}

TEST(TapElementPoint, ChoosesAndPlacesTheElement) {
  // Centres in the 400 by 800 root: the button's is (20, 20), which gives x = 20 / 400 = 0.05; the
  // text's is (125, 225), which gives 0.3125 and 225 / 800 = 0.28125.
  const char* two = R"([{"type": "Button", "AXLabel": "Go", "frame": {"x": 0, "y": 0, "width": 40, "height": 40}},
                        {"type": "StaticText", "AXLabel": "Go", "frame": {"x": 100, "y": 200, "width": 50, "height": 50}}])";
  // Without an index an actionable match is preferred, so the button wins although the text comes
  // later.
  auto button = find_tap_element_point(snapshot_with(two), sel({}, "Go"));
  ASSERT_TRUE(button);
  EXPECT_DOUBLE_EQ(button->x, 0.05);
  // An index counts from zero over all matches, actionable or not, and so reaches the plain text.
  auto by_index = find_tap_element_point(snapshot_with(two), sel({}, "Go", {}, {}, 1));
  ASSERT_TRUE(by_index);
  EXPECT_DOUBLE_EQ(by_index->x, 0.3125);
  EXPECT_DOUBLE_EQ(by_index->y, 0.28125);
  // Two matches have the indexes 0 and 1; an index past them finds nothing instead of falling back
  // to another match.
  EXPECT_FALSE(find_tap_element_point(snapshot_with(two), sel({}, "Go", {}, {}, 2)));

  const char* buttons = R"([{"type": "Button", "AXLabel": "Go", "frame": {"x": 0, "y": 0, "width": 40, "height": 40}},
                            {"type": "Button", "AXLabel": "Go", "frame": {"x": 360, "y": 0, "width": 40, "height": 40}}])";
  // Among several actionable matches the last one wins: its centre is 380 / 400 = 0.95.
  EXPECT_DOUBLE_EQ(find_tap_element_point(snapshot_with(buttons), sel({}, "Go"))->x, 0.95);
  // With no actionable match the last match is taken.
  EXPECT_DOUBLE_EQ(find_tap_element_point(snapshot_with(two), sel({}, {}, {}, "statictext"))->x, 0.3125);

  // Clamped to the root.
  auto outside = find_tap_element_point(
      snapshot_with(R"([{"AXLabel": "Far", "frame": {"x": 500, "y": -100, "width": 10, "height": 10}}])"),
      sel({}, "Far"));
  ASSERT_TRUE(outside);
  // The centre (505, -95) scales to about (1.26, -0.12) and is cut to the range 0 to 1, whose
  // bounds can be compared exactly.
  EXPECT_EQ(outside->x, 1.0);
  EXPECT_EQ(outside->y, 0.0);
}

TEST(TapElementPoint, FindsNothingWithoutUsableFrames) {
  const char* element = R"([{"AXLabel": "Go", "frame": {"x": 0, "y": 0, "width": 40, "height": 40}}])";
  // A root without width offers nothing to divide by, so there is no point even though the
  // element's own frame is good.
  EXPECT_FALSE(find_tap_element_point(snapshot_with(element, R"({"width": 0, "height": 800})"), sel({}, "Go")));
  EXPECT_FALSE(find_tap_element_point(snapshot_with(element, R"(null)"), sel({}, "Go")));
  EXPECT_FALSE(find_tap_element_point(snapshot_with(R"([{"AXLabel": "Go", "frame": {"x": 0, "y": 0, "width": 0, "height": 4}}])"),
                                      sel({}, "Go")));
  // Only `frame` is read for the position; `frameInScreen` does not stand in for it.
  EXPECT_FALSE(find_tap_element_point(snapshot_with(R"([{"AXLabel": "Go", "frameInScreen": {"x": 0, "y": 0, "width": 4, "height": 4}}])"),
                                      sel({}, "Go")));
  // A second root without a frame spoils the snapshot even though the first holds the element.
  auto two_roots = snapshot_with(element);
  two_roots["roots"].push_back(Json::object());
  EXPECT_FALSE(find_tap_element_point(two_roots, sel({}, "Go")));
  // `roots` must be an array; an object there counts as no roots and raises no error.
  EXPECT_FALSE(find_tap_element_point(kelmora::json::parse_nlohmann(R"({"roots": {}})"), sel({}, "Go")));
}

// The point was taken in a root taller than wide. On a display wider than tall the two fractions
// change places, without mirroring; an unknown display size leaves them as they are.
TEST(TapElementPoint, TurnsToTheDisplaysOrientation) {
  const TapElementPoint portrait{0.3125, 0.28125, 400, 800};
  EXPECT_EQ(oriented_tap_point(portrait, std::pair{2532.0, 1170.0}), (std::pair{0.28125, 0.3125}));
  EXPECT_EQ(oriented_tap_point(portrait, std::pair{1170.0, 2532.0}), (std::pair{0.3125, 0.28125}));
  EXPECT_EQ(oriented_tap_point(portrait, std::nullopt), (std::pair{0.3125, 0.28125}));
}

}  // namespace
}  // namespace kelmora::cli_output
