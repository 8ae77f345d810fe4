/*
 * Pins how raw inspector JSON becomes the normalized node: which source field wins for each output
 * key, what happens to blank or wrongly typed values, and how children and the process number are
 * handled. The tests pass JSON text through one small helper and mostly look at single keys, so
 * unrelated additions to the output do not break them. The optional-field copy is tested on its
 * own at the end.
 */
#include "accessibility/inspector_node.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;

// Without a process number the output has no "pid" key, which the exact comparison in the first
// test relies on.
Json normalized(const char* node, std::optional<std::int64_t> pid = std::nullopt) {
  return normalize_inspector_node(kelmora::json::parse_nlohmann(node), pid);
}

TEST(NormalizeInspectorNode, DefaultsAndInvalidNodes) {
  // A class name of blanks counts as missing, so type, class name and title all fall back to
  // UIView.
  EXPECT_EQ(normalized(R"({"className": "   "})"),
            kelmora::json::parse_nlohmann(R"({"type": "UIView", "className": "UIView", "role": "UIKit View", "title": "UIView",
                            "children": [], "source": "in-app-inspector"})"));
  const Json invalid = kelmora::json::parse_nlohmann(R"({"type": "View", "title": "Invalid inspector node", "children": []})");
  for (const char* value : {R"("x")", "3", "null", "[1]"}) EXPECT_EQ(normalized(value), invalid) << value;
  auto parent = normalized(R"({"className": "UIStackView", "children": ["a", {"className": "UILabel"}, null]})", 42);
  // Invalid children keep their place as placeholders instead of being dropped. The size is
  // asserted first because the lines below index into the array.
  ASSERT_EQ(parent["children"].size(), 3u);
  EXPECT_EQ(parent["children"][0], invalid);
  EXPECT_EQ(parent["children"][1]["type"], "UILabel");
  EXPECT_EQ(parent["children"][1]["pid"], 42);
  EXPECT_EQ(parent["pid"], 42);
  // The process number reaches the parent and its valid child, but not a placeholder.
  EXPECT_FALSE(parent["children"][2].contains("pid"));
}

TEST(NormalizeInspectorNode, TitleTypeAndRole) {
  struct Case {
    const char* node;
    const char* type;
    const char* title;
    const char* role;
  };
  // The first two rows share a display name and title: trimmed text gives "Hello" where there is
  // some, otherwise "Card" remains. In the third, the SwiftUI tag wins over the title "Top". A
  // false host flag leaves the UIKit role, and a blank display name gives way to the type.
  for (const auto& c : {
           Case{R"({"displayName": "Card", "title": "Card", "text": " Hello "})", "Card", "Hello", "UIKit View"},
           Case{R"({"displayName": "Card", "title": "Card"})", "Card", "Card", "UIKit View"},
           Case{R"({"type": "Row", "title": "Top", "swiftUI": {"tag": "tagged", "isProbe": true}})", "Row", "tagged",
                "SwiftUI Probe"},
           Case{R"({"className": "V", "viewController": {"title": "Settings"}, "swiftUI": {"isHost": false}})", "V",
                "Settings", "UIKit View"},
           Case{R"({"className": "V", "swiftUI": {"isHost": true, "isProbe": "yes"}})", "V", "V", "SwiftUI Host"},
           Case{R"({"className": "UIImageView", "imageName": "logo"})", "UIImageView", "logo", "UIKit View"},
           Case{R"({"displayName": " ", "type": "T", "swiftUI": 5})", "T", "T", "UIKit View"},
       }) {
    auto out = normalized(c.node);
    EXPECT_EQ(out["type"], c.type) << c.node;
    EXPECT_EQ(out["title"], c.title) << c.node;
    EXPECT_EQ(out["role"], c.role) << c.node;
  }
}

TEST(NormalizeInspectorNode, IdentifiersTextsAndFrames) {
  auto out = normalized(R"({"id": " v-1 ", "accessibility": {"identifier": "", "label": "L", "hint": "H", "value": "V"},
      "swiftUI": {"tagId": "tag-9"}, "text": "T", "placeholder": "P", "frame": {"x": 1}, "frameInScreen": {"x": 2},
      "AXValue": "  ", "tintColor": null})");
  EXPECT_EQ(out["AXUniqueId"], "v-1");
  EXPECT_EQ(out["inspectorId"], "v-1");
  // The empty accessibility identifier is skipped and the SwiftUI tag id is used.
  EXPECT_EQ(out["AXIdentifier"], "tag-9");
  EXPECT_EQ(out["AXLabel"], "L");
  // A blank AXValue gives way to the value in the accessibility object, which also wins over the
  // placeholder.
  EXPECT_EQ(out["AXValue"], "V");
  EXPECT_EQ(out["help"], "H");
  // The frame in screen coordinates replaces the plain frame under both keys.
  EXPECT_EQ(out["frame"], kelmora::json::parse_nlohmann(R"({"x": 2})"));
  EXPECT_EQ(out["frameInScreen"], kelmora::json::parse_nlohmann(R"({"x": 2})"));
  // A null that is present in the input is kept as null and not dropped.
  EXPECT_TRUE(out.contains("tintColor") && out["tintColor"].is_null());
  EXPECT_EQ(out["text"], "T");
  EXPECT_EQ(out["placeholder"], "P");

  // With no accessibility object, text and placeholder become label and value. The blank id
  // produces neither identifier key, and a frame of an unexpected type is passed on unchanged.
  auto bare = normalized(R"({"id": "   ", "text": "T", "placeholder": "P", "frame": "odd"})");
  EXPECT_FALSE(bare.contains("AXUniqueId"));
  EXPECT_FALSE(bare.contains("inspectorId"));
  EXPECT_EQ(bare["AXLabel"], "T");
  EXPECT_EQ(bare["AXValue"], "P");
  EXPECT_EQ(bare["frame"], "odd");
  EXPECT_FALSE(normalized("{}").contains("frame"));
}

TEST(NormalizeInspectorNode, ImagesActionsAndEnabled) {
  // The image name is dropped for this source when the type is a label; an image view type, or a
  // node without this source, keeps it.
  EXPECT_FALSE(normalized(R"({"source": "tesselweaver", "type": "Label", "imageName": "x"})").contains("imageName"));
  EXPECT_EQ(normalized(R"({"source": "tesselweaver", "type": "TWImageView", "imageName": "x"})")["imageName"], "x");
  EXPECT_EQ(normalized(R"({"type": "Label", "imageName": "x"})")["imageName"], "x");

  EXPECT_EQ(normalized(R"({"control": {"actions": ["tap", 3, "press"]}})")["custom_actions"], kelmora::json::parse_nlohmann(R"(["tap", "press"])"));
  // When no action is a string, the key is left out instead of holding an empty array.
  EXPECT_FALSE(normalized(R"({"control": {"actions": [1, null]}})").contains("custom_actions"));

  struct Case {
    const char* node;
    // An empty optional means that the key must be absent, not that it is false.
    std::optional<bool> enabled;
  };
  // A numeric alpha of 0 or a hidden flag disables the node, while the text "0" is not read as a
  // number and leaves it enabled. If the interaction flag is not a boolean, no state is written.
  for (const auto& c : {Case{R"({"isUserInteractionEnabled": true, "alpha": 0})", false},
                        Case{R"({"isUserInteractionEnabled": true})", true},
                        Case{R"({"isUserInteractionEnabled": true, "alpha": "0"})", true},
                        Case{R"({"isUserInteractionEnabled": true, "alpha": 0.5, "isHidden": true})", false},
                        Case{R"({"isUserInteractionEnabled": false, "alpha": 1})", false},
                        Case{R"({"isUserInteractionEnabled": "yes"})", std::nullopt}}) {
    auto out = normalized(c.node);
    // Presence is settled before the value is read, since indexing a mutable object with a missing
    // key would insert null.
    ASSERT_EQ(out.contains("enabled"), c.enabled.has_value()) << c.node;
    if (c.enabled) {
      EXPECT_EQ(out["enabled"], *c.enabled) << c.node;
    }
  }
}

// A null in the source still overwrites the 1, because presence counts and not the value. The
// missing "c" creates no key, and "b" is not copied because it was never asked for.
TEST(CopyOptionalField, CopiesPresentKeysOnly) {
  Json out = {{"a", 1}};
  copy_optional_field(kelmora::json::parse_nlohmann(R"({"a": null, "b": [2]})"), out, "a");
  copy_optional_field(kelmora::json::parse_nlohmann(R"({"a": null, "b": [2]})"), out, "c");
  EXPECT_EQ(out, kelmora::json::parse_nlohmann(R"({"a": null})"));
}

}  // namespace
}  // namespace kelmora::accessibility
