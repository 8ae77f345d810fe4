/*
 * Covers the reduction of a full accessibility snapshot to the nodes a user can act on, together
 * with two helpers that read flags and judge action names. A node stays if it is visible and its
 * flags, role or actions mark it as interactive, or if a descendant stays, so the path from the
 * root is preserved. The result is a new snapshot with the same envelope, an added
 * "interactiveOnly" mark and the remaining roots in order.
 */
#include "accessibility/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;

TEST(BoolField, FirstPlaceHoldingABooleanDecides) {
  struct Case {
    const char* node;
    std::optional<bool> expected;
  };
  // For each key in turn the node itself is searched first, then "accessibility", then "control".
  // Anything but a boolean is passed over, so "yes" does not stop the search and 1 does not count
  // as true. A group that is no object is skipped.
  for (const auto& c : {
           Case{R"({"hidden": false, "isHidden": true})", false},
           Case{R"({"hidden": "yes", "isHidden": true})", true},
           Case{R"({"accessibility": {"hidden": true}, "isHidden": false})", true},  // key order beats place order
           Case{R"({"control": {"hidden": true}, "accessibility": {"hidden": false}})", false},
           Case{R"({"accessibility": [], "control": {"isHidden": true}})", true},
           Case{R"({"hidden": 1})", std::nullopt},
           Case{R"({})", std::nullopt},
           Case{R"([true])", std::nullopt},
       }) {
    EXPECT_EQ(bool_field(kelmora::json::parse_nlohmann(c.node), {"hidden", "isHidden"}), c.expected) << c.node;
  }
}

// Names are trimmed and compared whole, without case. "describe-more" therefore counts as
// interactive although it begins with a passive name, and so does "get properties", since only the
// joined and the underscore spellings are known. A blank name is no action.
TEST(ActionLooksInteractive, PassiveNamesInAnyCaseAndBlanks) {
  for (auto name : {"", "  ", "describe", " Describe ", "HIGHLIGHT", "getProperties", "get_properties"})
    EXPECT_FALSE(action_looks_interactive(name)) << name;
  for (auto name : {"tap", "activate", "describe-more", "get properties"}) EXPECT_TRUE(action_looks_interactive(name)) << name;
}

// Returns a copy, because the callers pass a temporary snapshot and a reference into it would
// dangle.
Json roots_of(const Json& snapshot) { return snapshot.at("roots"); }

TEST(InteractiveSnapshot, KeepsInteractiveNodesAndTheirAncestors) {
  struct Case {
    const char* name;
    const char* root;
    const char* expected;  // the kept roots
  };
  // A hidden node does not count by itself but is kept as the ancestor of a visible Switch, while
  // the Group beside that Switch goes. Alpha up to and including 0.01 counts as hidden; a text
  // alpha is ignored and the next place is asked. The first boolean found decides, so "clickable":
  // false outweighs "focusable": true. In the same way "type": "Label" outweighs "role": "button".
  // Actions count once a single one is not passive, and entries that are no text are skipped.
  for (const auto& c : {
           Case{"hidden button dropped", R"({"type": "Button", "hidden": true})", "[]"},
           Case{"hidden button kept for its child",
                R"({"type": "Button", "hidden": true, "children": [{"type": "Group"}, {"type": "Switch", "children": []}]})",
                R"([{"type": "Button", "hidden": true, "children": [{"type": "Switch"}]}])"},
           Case{"alpha at the limit", R"({"alpha": 0.01, "clickable": true})", "[]"},
           Case{"alpha above the limit", R"({"alpha": 0.02, "clickable": true})", R"([{"alpha": 0.02, "clickable": true}])"},
           Case{"integer alpha", R"({"accessibility": {"alpha": 0}, "clickable": true})", "[]"},
           Case{"alpha text passed over", R"({"alpha": "0", "control": {"alpha": 1}, "clickable": true})",
                R"([{"alpha": "0", "control": {"alpha": 1}, "clickable": true}])"},
           Case{"first boolean decides", R"({"clickable": false, "focusable": true})", "[]"},
           Case{"grouped boolean", R"({"control": {"scrollable": true}})", R"([{"control": {"scrollable": true}}])"},
           Case{"only the first role text counts", R"({"type": "Label", "role": "button"})", "[]"},
           Case{"role word inside a class name", R"({"className": "UISegmentedControl"})",
                R"([{"className": "UISegmentedControl"}])"},
           Case{"role text in a group", R"({"accessibility": {"type": "AXTextField"}})",
                R"([{"accessibility": {"type": "AXTextField"}}])"},
           Case{"passive actions", R"({"actions": [" Describe", "HIGHLIGHT", 3]})", "[]"},
           Case{"an active action", R"({"custom_actions": ["describe", "Open"]})",
                R"([{"custom_actions": ["describe", "Open"]}])"},
           Case{"control actions", R"({"control": {"actions": ["press"]}})", R"([{"control": {"actions": ["press"]}}])"},
           Case{"leaf loses its empty children", R"({"type": "Cell", "children": []})", R"([{"type": "Cell"}])"},
           Case{"non-object root", R"("Button")", "[]"},
           Case{"non-array children", R"({"type": "Group", "children": {"type": "Button"}})", "[]"},
       }) {
    Json snapshot = {{"roots", Json::array({kelmora::json::parse_nlohmann(c.root)})}, {"source", "native-ax"}};
    EXPECT_EQ(roots_of(interactive_accessibility_snapshot(snapshot)), kelmora::json::parse_nlohmann(c.expected)) << c.name;
  }
}

TEST(InteractiveSnapshot, KeepsEnvelopeAndRootOrder) {
  // Image roots go, and the Group stays only for its Link, losing the Image beside it. The
  // fallback reason is carried over unchanged.
  Json snapshot = kelmora::json::parse_nlohmann(R"({"source": "native-ax", "availableSources": ["native-ax"], "fallbackReason": "x",
    "roots": [{"type": "Switch"}, {"type": "Image"}, {"type": "Group", "children": [{"type": "Image"}, {"type": "Link"}]}]})");
  EXPECT_EQ(interactive_accessibility_snapshot(snapshot), kelmora::json::parse_nlohmann(R"({"source": "native-ax",
    "availableSources": ["native-ax"], "fallbackReason": "x", "interactiveOnly": true,
    "roots": [{"type": "Switch"}, {"type": "Group", "children": [{"type": "Link"}]}]})"));
  // The input is left as it was.
  EXPECT_EQ(snapshot.at("roots").size(), 3u);
}

TEST(InteractiveSnapshot, MissingRootsAndNonObjects) {
  EXPECT_EQ(interactive_accessibility_snapshot(kelmora::json::parse_nlohmann(R"({"source": "uikit", "roots": 3})")),
            kelmora::json::parse_nlohmann(R"({"source": "uikit", "interactiveOnly": true, "roots": []})"));
  EXPECT_EQ(interactive_accessibility_snapshot(kelmora::json::parse_nlohmann(R"({"source": "uikit"})")),
            kelmora::json::parse_nlohmann(R"({"source": "uikit", "interactiveOnly": true, "roots": []})"));
  // Even an input that is no object yields an object with an empty "roots" array, so callers can
  // read that key without checking first.
  EXPECT_EQ(interactive_accessibility_snapshot(Json::array()), kelmora::json::parse_nlohmann(R"({"interactiveOnly": true, "roots": []})"));
}

TEST(InteractiveSnapshot, EveryRoleWordMakesANodeInteractive) {
  for (auto word : {"button", "cell", "checkbox", "collection", "combobox", "control", "edittext", "link", "menu", "picker",
                    "radio", "scroll", "search", "segmented", "select", "slider", "stepper", "switch", "tab", "table",
                    "textfield", "text field", "textinput", "text input", "toggle", "webview"}) {
    // Each word stands in the middle of a longer name, so it has to be found as a substring.
    Json snapshot = {{"roots", {{{"type", std::string("My ") + word + " View"}}}}};
    EXPECT_EQ(roots_of(interactive_accessibility_snapshot(snapshot)).size(), 1u) << word;
  }
  // The counterpart to the list above: none of these three roles contains one of the words, so
  // nothing may remain.
  Json plain = {{"roots", {{{"type", "StaticText"}}, {{"type", "Image"}}, {{"role", "AXGroup"}}}}};
  EXPECT_TRUE(roots_of(interactive_accessibility_snapshot(plain)).empty());
}

}  // namespace
}  // namespace kelmora::accessibility
