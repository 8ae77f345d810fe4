// The renderings `describe` prints: node compaction, the agent outline with its references and
// the compact JSON line.
#include "cli_output/accessibility_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::cli_output {
namespace {

using Json = nlohmann::json;

// Two roots; the first holds a disabled button with actions, a hidden text and a nested cell.
const Json kSnapshot = kelmora::json::parse_nlohmann(R"({
  "source": "native-ax",
  "availableSources": ["native-ax", 3, "uikit"],
  "fallbackReason": "Inspector\n   not  found",
  "extra": {"kept": true},
  "roots": [
    {"type": "Application", "AXLabel": "Login", "frame": {"x": 0, "y": 0, "width": 390, "height": 844},
     "children": [
       {"type": "Button", "AXUniqueId": "login", "AXLabel": "Sign In",
        "frame": {"x": 20, "y": 100.25, "width": 350, "height": 44}, "custom_actions": ["AXPress", 7], "enabled": false},
       {"role": "  ", "AXLabel": "OK", "AXValue": "OK ", "isHidden": true,
        "frame": null, "frameInScreen": {"x": 1, "y": 2, "width": 3, "height": 4}},
       {"type": "", "role": "Cell", "title": " Row\t one ", "placeholder": "Name",
        "frameInScreen": {"x": -2.25, "y": 0.04, "width": 10, "height": 20.96},
        "control": {"actions": ["tap"]}, "sourceLocation": {"file": "a.swift"},
        "children": [{"className": "Image", "AXIdentifier": "icon", "enabled": true}, 5]}
     ]},
    {"type": "Window"}
  ]
})");

// Frames are rounded to tenths, halves away from zero, and lose a trailing ".0": 100.25 shows as
// 100.3, -2.25 as -2.3, 0.04 as 0 and 20.96 as 21. In @e3 the null "frame" hides the valid
// "frameInScreen", a blank role falls back to View, and the value "OK " is left out because it
// repeats the label. @e6 is the bare 5 among the children: it is no object but still takes a
// number.
TEST(AgentOutline, NumbersEveryNodeDepthFirstAcrossRoots) {
  EXPECT_EQ(agent_outline(kSnapshot),
            "source: native-ax\n"
            "available: native-ax,uikit\n"
            "fallback: Inspector not found\n"
            "- @e1 Application: Login @0,0 390x844\n"
            "  - @e2 Button #login: Sign In @20,100.3 350x44 actions=AXPress disabled\n"
            "  - @e3 View: OK hidden\n"
            "  - @e4 Cell: Row one = Name @-2.3,0 10x21 actions=tap\n"
            "    - @e5 Image #icon\n"
            "    - @e6 View\n"
            "- @e7 Window\n");
}

// Source and roots of the wrong type count as missing, and a source list without strings prints no
// line. A blank fallback reason still prints its line, ending in a blank. One coordinate that is
// not a number, here "y": "2", drops the whole frame.
TEST(AgentOutline, DegradesForMissingEnvelopeKeys) {
  struct Case {
    const char* snapshot;
    const char* expected;
  } cases[] = {
      {R"({})", "source: unknown\n"},
      {R"({"source": 3, "roots": {}, "availableSources": [1, 2]})", "source: unknown\n"},
      {R"({"source": "uikit", "availableSources": [], "fallbackReason": "  "})", "source: uikit\nfallback: \n"},
      {R"({"roots": [{"AXLabel": "A", "AXValue": "B", "frame": {"x": 1, "y": "2", "width": 3, "height": 4}}]})",
       "source: unknown\n- @e1 View: A = B\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_outline(kelmora::json::parse_nlohmann(c.snapshot)), c.expected) << c.snapshot;
}

TEST(AgentOutline, EveryFormOfTheOutlineKeepsTheWholeTreesReferences) {
  AgentOutlineForm interactive;
  interactive.interactive_only = true;
  // The hidden text and the image are no controls; the button and the cell are.
  EXPECT_EQ(agent_outline(kSnapshot, interactive),
            "source: native-ax\n"
            "available: native-ax,uikit\n"
            "fallback: Inspector not found\n"
            "- @e1 Application: Login @0,0 390x844\n"
            "  - @e2 Button #login: Sign In @20,100.3 350x44 actions=AXPress disabled\n"
            "  - @e4 Cell: Row one = Name @-2.3,0 10x21 actions=tap\n");
  AgentOutlineForm shallow;
  // Roots are at depth 0, so only they remain, and the window keeps @e7 because the five nodes cut
  // off in between are counted.
  shallow.max_depth = 0;
  EXPECT_EQ(agent_outline(kSnapshot, shallow),
            "source: native-ax\navailable: native-ax,uikit\nfallback: Inspector not found\n"
            "- @e1 Application: Login @0,0 390x844\n- @e7 Window\n");
  AgentOutlineForm unnumbered;
  // Without references the lines lose their @e numbers, and a fixed notice goes between the header
  // and the first node.
  unnumbered.references = false;
  unnumbered.max_depth = 0;
  EXPECT_EQ(agent_outline(kelmora::json::parse_nlohmann(R"({"source": "uikit", "roots": [{"type": "Window", "children": [{}]}]})"),
                          unnumbered),
            "source: uikit\n" + std::string(kNoReferencesLine) + "\n- Window\n");
}

TEST(AgentOutline, AReferenceNamesTheElementItsLineShows) {
  for (std::uint64_t n : {1, 2, 5, 6, 7}) {
    auto element = element_at_reference(kSnapshot, n);
    ASSERT_TRUE(element) << n;
    // Addresses are compared, not contents: root and node point into the snapshot passed in, so it
    // has to outlive the returned element.
    EXPECT_EQ(element->root, n == 7 ? &kSnapshot["roots"][1] : &kSnapshot["roots"][0]) << n;
  }
  EXPECT_EQ(element_at_reference(kSnapshot, 2)->node, &kSnapshot["roots"][0]["children"][0]);
  // Element 6 is the bare 5, so entries that are no objects must be counted here just as in the
  // outline, or every later reference would be off by one.
  EXPECT_EQ(element_at_reference(kSnapshot, 6)->node, &kSnapshot["roots"][0]["children"][2]["children"][1]);
  EXPECT_FALSE(element_at_reference(kSnapshot, 8));
  EXPECT_FALSE(element_at_reference(kSnapshot, 0));
  // One application, its three children, the cell's two children and the window make 7, which is
  // why references 0 and 8 find nothing.
  EXPECT_EQ(element_count(kSnapshot), 7u);
  EXPECT_EQ(element_count(kelmora::json::parse_nlohmann(R"({"roots": 3})")), 0u);
}

TEST(CompactNode, KeepsOnlyTheKeysItsRulesGive) {
  // The label loses its outer blanks but keeps the inner tab, whereas the outline shows "Row one".
  // "enabled" is left out when true, and the child that is no object becomes an empty object.
  EXPECT_EQ(compact_accessibility_node(kSnapshot["roots"][0]["children"][2]), kelmora::json::parse_nlohmann(R"({
    "role": "Cell", "label": "Row\t one", "value": "Name", "frame": [-2.3, 0.0, 10.0, 21.0],
    "actions": ["tap"], "sourceLocation": {"file": "a.swift"},
    "children": [{"role": "Image", "id": "icon"}, {}]})"));
  // Unlike the outline, the compact form keeps a value equal to the label and does not make up a
  // role for a blank one.
  EXPECT_EQ(compact_accessibility_node(kSnapshot["roots"][0]["children"][1]),
            kelmora::json::parse_nlohmann(R"({"label": "OK", "value": "OK", "hidden": true})"));
  // "custom_actions" wins over the control's actions even when it holds no string.
  EXPECT_EQ(compact_accessibility_node(kelmora::json::parse_nlohmann(R"({"custom_actions": [1], "control": {"actions": ["x"]}})")),
            Json::object());
  // Ten times 1e308 is beyond the largest double, about 1.8e308, so a coordinate too big to scale
  // for rounding to tenths ends up as null while the other three stay.
  EXPECT_EQ(compact_accessibility_node(kelmora::json::parse_nlohmann(R"({"frame": {"x": 1e308, "y": 0, "width": 1, "height": 1}})")),
            kelmora::json::parse_nlohmann(R"({"frame": [null, 0.0, 1.0, 1.0]})"));
  EXPECT_EQ(compact_accessibility_node(Json("text")), Json::object());
}

TEST(CompactJson, OneLineWithSortedKeysAndTheFallbackKeys) {
  const auto line = describe_ui_text(kSnapshot, cli::DescribeFormat::CompactJson);
  ASSERT_EQ(line.back(), '\n');
  // The first newline found is also the last character. The one inside the fallback reason stays
  // escaped, and its blanks are not collapsed as they are in the outline.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(line.starts_with(R"({"availableSources":["native-ax",3,"uikit"],"fallbackReason":"Inspector\n   not  found","roots":[{"children":[{"actions":["AXPress"],"enabled":false,"frame":[20.0,100.3,350.0,44.0],"id":"login","label":"Sign In","role":"Button"},)"))
      << line;
  EXPECT_TRUE(line.ends_with(R"({"role":"Window"}],"source":"native-ax"})"
                             "\n"))
      << line;
  // A fallback key that is present is copied even when null, while a missing source becomes
  // "unknown" and roots that are no array become an empty list.
  EXPECT_EQ(describe_ui_text(kelmora::json::parse_nlohmann(R"({"fallbackSource": null, "roots": 1})"),
                             cli::DescribeFormat::CompactJson),
            "{\"fallbackSource\":null,\"roots\":[],\"source\":\"unknown\"}\n");
}

// This format prints the snapshot as it is: the unrelated key "b" survives, while the compact line
// above drops "extra".
TEST(JsonRendering, PrettyWithSortedKeys) {
  EXPECT_EQ(describe_ui_text(kelmora::json::parse_nlohmann(R"({"source": "a", "roots": [], "b": {}})"),
                             cli::DescribeFormat::Json),
            "{\n  \"b\": {},\n  \"roots\": [],\n  \"source\": \"a\"\n}\n");
}

TEST(TextPieces, CompactTextAndFrameValue) {
  EXPECT_EQ(compact_text("  a\t\nb \u00a0 c\u3000"), "a b c");
  // The Unicode line separator counts as a blank too, so nothing is left.
  EXPECT_EQ(compact_text(" \u2028 "), "");
  // Whole numbers print without a fraction even when stored as doubles. Anything that is not a
  // number gives "?", and the string "7" is not converted.
  for (auto [value, text] : std::initializer_list<std::pair<Json, const char*>>{
           {390, "390"}, {-12.0, "-12"}, {20.5, "20.5"}, {-3.5, "-3.5"}, {100.3, "100.3"}, {"7", "?"}, {nullptr, "?"}})
    EXPECT_EQ(frame_value(value), text) << value;
}

TEST(TextPieces, CopyJsonFieldAsSkipsNullAndAbsent) {
  Json target = Json::object();
  const Json source = {{"a", 1}, {"n", nullptr}};
  copy_json_field_as(source, target, "a", "b");
  copy_json_field_as(source, target, "n", "m");
  copy_json_field_as(source, target, "z", "y");
  EXPECT_EQ(target, Json({{"b", 1}}));
}

}  // namespace
}  // namespace kelmora::cli_output
