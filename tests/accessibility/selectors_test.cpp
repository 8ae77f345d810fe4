/*
 * Checks how a JSON selector picks nodes out of an accessibility tree. Selector text is read
 * strictly into a payload, the payload becomes an ElementSelector, and the walks apply that to
 * nodes in pre-order: parent before children, one root after another. Walks hand back pointers
 * into the tree, so the tree has to outlive them, while a lookup on a whole snapshot gives one
 * record or nothing. The later tests cover the screen and nesting filters, the limit on results
 * and the compact form in which nodes are reported.
 */
#include "accessibility/selectors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decoder.hpp"
#include "text/json.hpp"

namespace kelmora::accessibility {

using api::routes::AccessibilityQueryPayload;

namespace {

using Json = nlohmann::json;

// A rejected text adds a non-fatal failure and yields a default payload, so the calling test runs
// on and may report further mismatches that stem from this one. The error is asked for only when
// the read failed.
ElementSelectorPayload selector(const char* text) {
  auto read = kelmora::json::read<ElementSelectorPayload>(text);
  EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().to_string());
  return read.ok() ? *read : ElementSelectorPayload{};
}

bool matches(const char* node, const char* sel) { return element_matches_selector(kelmora::json::parse_nlohmann(node), selector(sel)); }

// Null reads like a missing field, and an unknown key is skipped whatever its value. A selector
// counts as empty when nothing in it narrows the search: "regex" alone only says how to compare,
// while index 0 is a real request for the first match.
TEST(ElementSelectorPayload, ReadsEveryFieldStrictly) {
  auto s = selector(R"({"text": "a", "id": "b", "label": "c", "value": "d", "type": "Button", "index": 3,
      "enabled": true, "checked": false, "focused": null, "selected": true, "regex": true, "unknown": [1]})");
  EXPECT_EQ(s.text, "a");
  EXPECT_EQ(s.element_type, "Button");
  EXPECT_EQ(s.index, 3u);
  EXPECT_EQ(s.checked, false);
  EXPECT_FALSE(s.focused);
  EXPECT_EQ(s.regex, true);
  EXPECT_TRUE(selector("{}").empty());
  EXPECT_TRUE(selector(R"({"regex": true, "text": null})").empty());
  EXPECT_FALSE(selector(R"({"index": 0})").empty());

  // The full message is compared, position included. "type" and "elementType" fill the same field,
  // so using both is a duplicate, reported at the closing quote of the second key: column 27 in
  // the first text. A bad number or string is reported at its last character, so -1 in columns 11
  // and 12 gives 12. The array fails on its length, at the closing bracket.
  for (auto [text, message] : {
           std::pair{R"({"type": "A", "elementType": "B"})", "duplicate field `elementType` at line 1 column 27"},
           std::pair{R"({"label": "A", "label": "B"})", "duplicate field `label` at line 1 column 22"},
           std::pair{R"({"index": -1})", "invalid value: integer `-1`, expected usize at line 1 column 12"},
           std::pair{R"({"index": 1.5})", "invalid type: floating point `1.5`, expected usize at line 1 column 13"},
           std::pair{R"({"enabled": "true"})", R"(invalid type: string "true", expected a boolean at line 1 column 18)"},
           std::pair{R"(["Button"])", "invalid length 1, expected struct ElementSelectorPayload with 14 elements at line 1 column 10"},
       }) {
    auto read = kelmora::json::read<ElementSelectorPayload>(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().message, message) << text;
  }
}

// A missing selector leaves an empty one, yet an explicit null is an error, unlike
// "includeHidden", where null means not given. Errors inside the nested object, such as a wrong
// type or a repeated key, fail the whole payload.
TEST(AccessibilityQueryPayload, SelectorMustBeAnObjectWhenPresent) {
  auto read = kelmora::json::read<AccessibilityQueryPayload>(
      R"({"source": "native-ax", "maxDepth": 4, "includeHidden": null, "limit": 2})");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->selector.empty());
  EXPECT_EQ(read->max_depth, 4u);
  EXPECT_FALSE(read->include_hidden);
  EXPECT_EQ(read->limit, 2u);
  auto nested = kelmora::json::read<AccessibilityQueryPayload>(R"({"selector": {"id": "x"}})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->selector.id, "x");
  for (const char* bad : {R"({"selector": null})", R"({"selector": "x"})", R"({"selector": {"type": 1}})",
                          R"({"selector": {"id": "a", "id": "b"}})"}) {
    EXPECT_FALSE(kelmora::json::read<AccessibilityQueryPayload>(bad).ok()) << bad;
  }
}

// A text field matches if one of its candidate keys holds a fitting string; other types are passed
// over, so AXLabel 5 still lets title "OK" match. Without "regex" the whole string must be equal,
// case included. With it the pattern may match anywhere, and one that does not compile, such as
// "(", is compared as plain text: it equals "(" but not "(a". All given fields must match
// together.
TEST(ElementMatchesSelector, Fields) {
  struct Case {
    const char* node;
    const char* selector;
    bool expected;
  };
  // A flag the node lacks matches neither true nor false, and the first key with a boolean
  // decides, so "enabled": false beats "isUserInteractionEnabled": true. For "checked" a string
  // value comes before the boolean keys: "Wi-Fi" is no word for on, so it reads as false despite
  // "checked": true, whereas "yes" reads as true. Case is ignored, and a number is skipped, so
  // AXValue 1 gives way to value "TRUE". The word "selected" satisfies both flags, "checked" only
  // its own.
  for (const auto& c : {
           Case{R"({"type": "Button"})", "{}", true},
           Case{R"({"type": "Button"})", R"({"regex": true})", true},
           Case{R"({"type": "Button"})", R"({"elementType": "Button"})", true},
           Case{R"({"role": "Button"})", R"({"elementType": "Button"})", true},
           Case{R"({"type": "button"})", R"({"elementType": "Button"})", false},
           Case{R"({"type": "button"})", R"({"elementType": "(?i)^button$", "regex": true})", true},
           Case{R"({"AXLabel": "Sign in"})", R"({"label": "Sign", "regex": true})", true},
           Case{R"({"AXLabel": "Sign in"})", R"({"label": "^Sign$", "regex": true})", false},
           Case{R"({"AXLabel": "Sign in"})", R"({"label": "Sign"})", false},
           Case{R"({"AXLabel": "("})", R"({"label": "(", "regex": true})", true},
           Case{R"({"AXLabel": "(a"})", R"({"label": "(", "regex": true})", false},
           Case{R"({"AXLabel": 5, "title": "OK"})", R"({"label": "OK"})", true},
           Case{R"({"title": "Save"})", R"({"text": "Save", "label": "Save"})", true},
           Case{R"({"AXLabel": "Save", "text": "Other"})", R"({"text": "Other", "label": "Save"})", true},
           Case{R"({"AXIdentifier": 1, "identifier": "login"})", R"({"id": "login"})", true},
           Case{R"({"AXValue": "3", "value": "4"})", R"({"value": "4"})", true},
           Case{R"({"AXLabel": "A", "type": "Cell"})", R"({"label": "A", "elementType": "Button"})", false},
           Case{R"({"enabled": false, "isUserInteractionEnabled": true})", R"({"enabled": true})", false},
           Case{R"({"AXEnabled": true})", R"({"enabled": true})", true},
           Case{R"({})", R"({"enabled": true})", false},
           Case{R"({})", R"({"enabled": false})", false},
           Case{R"({"enabled": "true"})", R"({"enabled": true})", false},
           Case{R"({"focused": false})", R"({"focused": false})", true},
           Case{R"({"AXValue": "On"})", R"({"checked": true})", true},
           Case{R"({"AXValue": "selected"})", R"({"checked": true})", true},
           Case{R"({"AXValue": "selected"})", R"({"selected": true})", true},
           Case{R"({"AXValue": "checked"})", R"({"checked": true})", true},
           Case{R"({"AXValue": "checked"})", R"({"selected": true})", false},
           Case{R"({"AXValue": "0"})", R"({"checked": false})", true},
           Case{R"({"AXValue": ""})", R"({"checked": false})", true},
           Case{R"({})", R"({"checked": true})", false},
           Case{R"({})", R"({"checked": false})", false},
           Case{R"({"checked": true, "AXValue": "Wi-Fi"})", R"({"checked": false})", true},
           Case{R"({"checked": true, "AXValue": "yes"})", R"({"checked": false})", false},
           Case{R"({"isChecked": false, "AXValue": 1, "value": "TRUE"})", R"({"checked": true})", true},
           Case{R"({"isSelected": true})", R"({"selected": true})", true},
           Case{R"("Button")", R"({"elementType": "Button"})", false},
       }) {
    EXPECT_EQ(matches(c.node, c.selector), c.expected) << c.node << " ~ " << c.selector;
  }
}

TEST(ElementMatchesSelector, APathologicalPatternRunsInLinearTime) {
  // A backtracking engine takes exponential time here; RE2 does not.
  const Json node = {{"AXLabel", std::string(10000, 'a') + "!"}};
  // The text ends in "!", so a run of "a" can never reach the end of the text and the engine has
  // to rule out every split. The next pattern takes in the "!" and matches.
  EXPECT_FALSE(element_matches_selector(node, selector(R"({"label": "(a+)+$", "regex": true})")));
  EXPECT_TRUE(element_matches_selector(node, selector(R"({"label": "(a+)+!$", "regex": true})")));
  // Here the pattern goes in as plain text with the regex flag and the list of keys, without a
  // selector, and the same bound on running time has to hold.
  EXPECT_TRUE(string_fields_match(node, "(a|aa)+!", true, kLabelKeys));
}

// In walk order the six nodes are App (0), the group Continue (1), the button Continue (2), " Done
// " (3), Other (4) and Later (5). The indexes and counts in the tests below rest on this order, so
// a node added here shifts them.
const Json kTree = kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": [
  {"type": "Application", "AXLabel": "App", "children": [
    {"type": "Group", "AXLabel": "Continue", "frame": {"x": 0, "y": 0, "width": 10, "height": 10}, "children": [
      {"type": "Button", "AXLabel": "Continue", "AXUniqueId": "go"}]},
    {"type": "Button", "AXLabel": " Done ", "frameInScreen": {"x": 1}}]},
  {"type": "Application", "AXLabel": "Other", "children": [
    {"type": "Button", "AXLabel": "Later", "frame": null, "children": []}]}]})");

TEST(SelectorWalks, PreOrderAcrossRoots) {
  const auto& roots = kTree.at("roots");
  ElementSelector buttons(selector(R"({"elementType": "Button"})"));
  // The button "go" lies one level deeper than " Done " but comes before it, which tells a
  // depth-first walk from one that goes level by level.
  const Json* first = first_matching_node(roots[0], buttons);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("AXUniqueId"), "go");
  EXPECT_FALSE(first_matching_node(roots[0], ElementSelector(selector(R"({"label": "Later"})"))));

  std::vector<const Json*> all;
  // Each call appends to the same vector, so the matches of both roots stand in walk order: "go",
  // " Done ", "Later". The pointers lead into kTree.
  for (const auto& root : roots) collect_matching_nodes(root, buttons, all);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]->at("AXLabel"), "Later");

  // The index counts across roots with one counter.
  std::uint64_t counter = 0;
  // The first root holds buttons 0 and 1, so the search for index 2 fails there but leaves the
  // counter at 2. Passing that counter on makes "Later" number 2; starting again from zero would
  // miss it.
  ElementSelector third(selector(R"({"elementType": "Button", "index": 2})"));
  EXPECT_FALSE(indexed_matching_node(roots[0], third, counter));
  EXPECT_EQ(counter, 2u);
  const Json* found = indexed_matching_node(roots[1], third, counter);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("AXLabel"), "Later");

  // With only an index, every node counts: the fourth of the walk.
  auto fourth = first_matching_element(kTree, selector(R"({"index": 3})"));
  ASSERT_TRUE(fourth);
  // The compact record trims " Done " and takes its frame from "frameInScreen", since the node has
  // no "frame".
  EXPECT_EQ(*fourth, kelmora::json::parse_nlohmann(R"({"role": "Button", "label": "Done", "frame": {"x": 1}})"));
}

// Without an index the node comes back under its own keys with its children. With one, even a low
// one, the caller gets the renamed record, so the two results cannot be read with the same keys.
TEST(FirstMatchingElement, IndexGivesACompactRecordOtherwiseTheWholeNode) {
  auto whole = first_matching_element(kTree, selector(R"({"label": "Continue"})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->at("type"), "Group");
  EXPECT_EQ(whole->at("children").size(), 1u);
  auto second = first_matching_element(kTree, selector(R"({"label": "Continue", "index": 1})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, kelmora::json::parse_nlohmann(R"({"role": "Button", "id": "go", "label": "Continue"})"));
  auto across = first_matching_element(kTree, selector(R"({"label": "^(Done|Later)$", "regex": true, "index": 1})"));
  EXPECT_FALSE(across);  // " Done " is not "Done": patterns see the raw text
  // Unanchored, the pattern finds "Done" inside " Done " as match 0, which makes "Later" match 1.
  auto later = first_matching_element(kTree, selector(R"({"label": "Later|Done", "regex": true, "index": 1})"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->at("label"), "Later");
  EXPECT_FALSE(first_matching_element(kTree, selector(R"({"label": "Nothing"})")));
  // Even the empty selector finds nothing when "roots" is not an array.
  EXPECT_FALSE(first_matching_element(kelmora::json::parse_nlohmann(R"({"roots": {}})"), selector("{}")));
  // The largest 64-bit index has to be accepted and simply never reached, without wrapping round
  // to an early node.
  EXPECT_FALSE(first_matching_element(kTree, selector(R"({"index": 18446744073709551615})")));
}

// The root's frame stands for the screen. "near" spans x 60 to 120 with its centre at 90, inside
// the width of 100; "far" spans 80 to 140 with its centre at 110, outside. "label2" spans -40 to
// -10, so it is off the left edge although its cell is visible.
TEST(CountedMatches, OnTheScreenAndInnermost) {
  // A 100 x 100 screen: cells holding a label of their text, and texts past its edges.
  const Json root = kelmora::json::parse_nlohmann(R"({"AXLabel": "screen", "frame": {"x": 0, "y": 0, "width": 100, "height": 100},
    "children": [
      {"AXUniqueId": "cell1", "AXLabel": "Inbox", "frame": {"x": 0, "y": 0, "width": 100, "height": 20}, "children": [
        {"AXUniqueId": "label1", "AXLabel": "Inbox", "frame": {"x": 5, "y": 5, "width": 30, "height": 10}}]},
      {"AXUniqueId": "cell2", "AXLabel": "Inbox", "frame": {"x": 0, "y": 20, "width": 100, "height": 20}, "children": [
        {"AXUniqueId": "label2", "AXLabel": "Inbox", "frame": {"x": -40, "y": 25, "width": 30, "height": 10}}]},
      {"AXUniqueId": "near", "AXLabel": "Edge", "frame": {"x": 60, "y": 50, "width": 60, "height": 10}},
      {"AXUniqueId": "far", "AXLabel": "Edge", "frame": {"x": 80, "y": 60, "width": 60, "height": 10}},
      {"AXUniqueId": "flat", "AXLabel": "Edge", "frame": {"x": 10, "y": 70, "width": 0, "height": 10}},
      {"AXUniqueId": "unplaced", "AXLabel": "Edge"}]})");
  // Each match must carry an AXUniqueId, because at() throws without one. The root has none, so
  // the selectors used here must not match "screen".
  auto ids = [&](const char* sel) {
    std::vector<std::string> out;
    for (const Json* match : counted_matches(root, ElementSelector(selector(sel)))) out.push_back(match->at("AXUniqueId"));
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(R"({"label": "Inbox"})"), (Ids{"cell1", "label1", "cell2", "label2"}));
  // A match is dropped when a match lies beneath it, so each cell yields to its label. The screen
  // filter has to run before this step: otherwise cell2 would yield to label2 and then both would
  // be lost.
  EXPECT_EQ(ids(R"({"label": "Inbox", "innermost": true})"), (Ids{"label1", "label2"}));
  // Off the screen a label gives way to nothing: its cell counts.
  EXPECT_EQ(ids(R"({"label": "Inbox", "innermost": true, "onScreen": true})"), (Ids{"label1", "cell2"}));
  // The frame's centre decides; a frame without area shows nothing; an element without one is not judged.
  EXPECT_EQ(ids(R"({"label": "Edge", "onScreen": true})"), (Ids{"near", "unplaced"}));

  // The index counts what the filters leave over: label1 is 0, label2 is 1, and index 2 finds
  // nothing although four nodes carry the text.
  const Json snapshot = {{"roots", Json::array({root})}};
  auto second = first_matching_element(snapshot, selector(R"({"label": "Inbox", "innermost": true, "index": 1})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("id"), "label2");
  EXPECT_FALSE(first_matching_element(snapshot, selector(R"({"label": "Inbox", "innermost": true, "index": 2})")));
  // Without an index the whole node is returned, hence the original key here and "id" above.
  EXPECT_EQ(first_matching_element(snapshot, selector(R"({"label": "Inbox", "innermost": true})"))->at("AXUniqueId"),
            "label1");
}

// The anchored pattern cannot match "Note", so a hit must come from the value, the placeholder or
// the title. Identifiers are not shown to a user and do not count.
TEST(ElementMatchesSelector, ShownTextCoversLabelsValuesAndHints) {
  const char* shown = R"({"shownText": "^foo$", "regex": true})";
  EXPECT_TRUE(matches(R"({"AXLabel": "Note", "AXValue": "foo"})", shown));
  EXPECT_TRUE(matches(R"({"AXLabel": "Note", "placeholder": "foo"})", shown));
  EXPECT_TRUE(matches(R"({"title": "foo"})", shown));
  EXPECT_FALSE(matches(R"({"AXLabel": "Note", "AXIdentifier": "foo"})", shown));
  // Beside "text", both must match.
  EXPECT_FALSE(matches(R"({"AXLabel": "Note", "AXValue": "foo"})", R"({"shownText": "foo", "text": "bar"})"));
}

TEST(QueryMatches, StopAtTheLimit) {
  ElementSelector any(selector("{}"));
  // A limit of 0 must give nothing rather than mean "no limit". With 2 the walk yields App and the
  // group Continue, and 100 returns all six nodes.
  EXPECT_EQ(collect_snapshot_query_matches(kTree, any, 0).size(), 0u);
  auto two = collect_snapshot_query_matches(kTree, any, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].at("label"), "Continue");
  EXPECT_EQ(collect_snapshot_query_matches(kTree, any, 100).size(), 6u);
  // The limit applies to the size of the vector, earlier contents included, not to the number
  // added by this call. That lets one vector be passed from root to root.
  std::vector<Json> out(3, Json::object());
  collect_query_matches(kTree.at("roots")[0], any, 3, out);  // already full
  EXPECT_EQ(out.size(), 3u);
}

TEST(CompactRecords, KeysFramesAndChildren) {
  struct Case {
    const char* node;
    const char* expected;
  };
  // Blank or non-string candidates are passed over, and trimming covers Unicode blanks such as
  // U+00A0 and U+2003. "type" wins over "role". For frames presence alone decides: a null "frame"
  // is kept and hides "frameInScreen". Empty children are left out, while a child that is no
  // object becomes an empty record, so positions stay the same.
  for (const auto& c : {
           Case{R"({"AXLabel": "   ", "title": " Done ", "type": "Button", "role": "AXButton"})",
                R"({"label": "Done", "role": "Button"})"},
           Case{R"({"AXLabel": 3, "name": "\u00a0n\u2003", "identifier": "i", "value": "v"})",
                R"({"label": "n", "id": "i", "value": "v"})"},
           Case{R"({"frame": null, "frameInScreen": {"x": 2}})", R"({"frame": null})"},
           Case{R"({"frameInScreen": {"x": 2}})", R"({"frame": {"x": 2}})"},
           Case{R"({"type": "Group", "children": []})", R"({"role": "Group"})"},
           Case{R"({"children": [{"type": "A"}, 5]})", R"({"children": [{"role": "A"}, {}]})"},
       }) {
    EXPECT_EQ(compact_accessibility_node(kelmora::json::parse_nlohmann(c.node)), kelmora::json::parse_nlohmann(c.expected)) << c.node;
  }
  // Comparing the dumped text also pins the output itself: "source" is written as null when
  // missing, and roots that are no array become an empty list.
  EXPECT_EQ(kelmora::json::dump(compact_accessibility_snapshot(kelmora::json::parse_nlohmann(R"({"roots": [{"type": "A"}]})"))),
            R"({"roots":[{"role":"A"}],"source":null})");
  EXPECT_EQ(kelmora::json::dump(compact_accessibility_snapshot(kelmora::json::parse_nlohmann(R"({"source": "uikit", "roots": 1})"))),
            R"({"roots":[],"source":"uikit"})");
}

}  // namespace
}  // namespace kelmora::accessibility
