// Serialization of platform elements into accessibility nodes, over hand-made element objects.
#include "native/accessibility/ax_serialization.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/accessibility/ax_debug_log.hpp"
#include "native/accessibility/ax_elements.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/object.hpp"
#include "text/json.hpp"

namespace kelmora::native::accessibility {
namespace {

namespace objc = platform::objc;
using objc::Value;

//! Elements answering only what each test defines on them.
objc::ObjectRef element(std::optional<std::string> role = std::nullopt) {
  // One class serves all elements of the process; the getters are defined on the single object, so
  // one test's answers do not reach another's.
  static const objc::ClassRef cls = objc::Class::create("FakePlatformElement");
  auto e = cls->alloc();
  // Without a role the getter stays undefined, which is how tests get an element that does not
  // answer it.
  if (role) e->define_value("accessibilityRole", *role);
  e->define_value("accessibilityFrame", objc::Rect{{10, 20}, {100, 44}});
  return e;
}

void set_children(const objc::ObjectRef& parent, objc::Array children) {
  parent->define_value("accessibilityChildren", Value(std::move(children)));
}

//! A translation recording the token it was given.
objc::ObjectRef translation(std::int64_t pid, std::shared_ptr<std::string> token) {
  static const objc::ClassRef cls = objc::Class::create("FakeTranslation");
  auto t = cls->alloc();
  t->define_value("pid", pid);
  // The setter shares ownership of the string, so the test can read the token after serializing,
  // however long the translation object lives.
  t->define("setBridgeDelegateToken:", [token](objc::Object&, const objc::Args& args) -> error::Result<Value> {
    *token = *args[0].get<std::string>();
    return Value();
  });
  return t;
}

// Serializes from depth 0 with a fresh visited set, so the same element can be passed again in a
// later call. A result without a node turns into an empty AXNode; tests that must tell whether an
// element was left out call the serializer directly.
AXNode serialize(const objc::ObjectRef& root, std::size_t max_depth = 80, bool interactive = false) {
  ZRPAXVisitedSet visited;
  auto node = ZRPAXSerializeElementWithOptions(root, "T", visited, 0, max_depth, interactive);
  return node ? *node : AXNode();
}

TEST(AXSerialization, NodeKeysFromTheGetters) {
  auto e = element("AXButton");
  e->define_value("accessibilityLabel", "Sign in");
  e->define_value("accessibilityValue", std::int64_t{3});
  e->define_value("accessibilityIdentifier", "login.signIn");
  e->define_value("accessibilityTitle", "Title");
  e->define_value("accessibilityHelp", "Help");
  e->define_value("accessibilityRoleDescription", "button");
  e->define_value("accessibilitySubrole", "AXSecureTextField");
  e->define_value("accessibilityPlaceholderValue", "Name");
  e->define_value("accessibilityEnabled", true);
  e->define_value("isAccessibilityFocused", true);
  // Replaces the frame given by element(). The fractions show both forms: the text prints 20
  // without decimals beside 10.5, while the "frame" object holds numbers.
  e->define_value("accessibilityFrame", objc::Rect{{10.5, 20}, {100, 44.25}});
  auto token = std::make_shared<std::string>();
  e->define_value("translation", Value(translation(4242, token)));

  const AXNode node = serialize(e);
  // Comparing the whole node also catches a missing or an extra key. "hidden" and "children" were
  // never defined on the element, so their values here are defaults, and the "AX" prefix is
  // dropped from "type" but kept in "role".
  EXPECT_EQ(node, kelmora::json::parse_ordered(R"({"AXLabel":"Sign in","AXFrame":"{{10.5, 20}, {100, 44.25}}","AXValue":3,
      "AXUniqueId":"login.signIn","type":"Button","role":"AXButton","title":"Title","help":"Help",
      "role_description":"button","subrole":"AXSecureTextField","placeholder":"Name","enabled":true,
      "hidden":false,"focused":true,"pid":4242,"frame":{"x":10.5,"y":20.0,"width":100.0,"height":44.25},
      "children":[]})"));
  EXPECT_EQ(*token, "T");  // the translation carries the snapshot's token
}

// The type is the role without its "AX" prefix: "AXButton" gives "Button". A bare "AX" is kept,
// since cutting it would leave nothing, and "Cell" has no prefix to cut. With no role the type is
// an empty string while the role is null.
TEST(AXSerialization, TypeFromTheRole) {
  struct Case {
    std::optional<std::string> role;
    AXNode type, role_value;
  } cases[] = {
      {"AXButton", "Button", "AXButton"},
      {"AX", "AX", "AX"},
      {"Cell", "Cell", "Cell"},
      {std::nullopt, "", nullptr},
  };
  for (const auto& c : cases) {
    const AXNode node = serialize(element(c.role));
    EXPECT_EQ(node["type"], c.type) << c.role.value_or("(none)");
    EXPECT_EQ(node["role"], c.role_value);
    // Getters that are not answered give the defaults.
    EXPECT_EQ(node["AXLabel"], nullptr);
    EXPECT_EQ(node["enabled"], false);
    EXPECT_EQ(node["pid"], 0);
  }
}

// Depth counts from the root at 0. Limit 0 writes the root alone, limit 1 adds the group with an
// empty child list, and limit 2 reaches the button.
TEST(AXSerialization, DepthLimitReadsNoChildAtTheLimit) {
  auto root = element("AXApplication");
  auto child = element("AXGroup");
  auto grandchild = element("AXButton");
  set_children(child, {grandchild});
  bool children_read = false;
  // A getter that records its call, because an empty "children" alone would not show whether the
  // children were fetched and then dropped.
  root->define("accessibilityChildren", [&](objc::Object&, const objc::Args&) -> error::Result<Value> {
    children_read = true;
    return Value(objc::Array{child});
  });

  AXNode node = serialize(root, 0);
  EXPECT_EQ(node["children"], AXNode::array());
  EXPECT_FALSE(children_read);

  node = serialize(root, 1);
  ASSERT_EQ(node["children"].size(), 1u);
  EXPECT_EQ(node["children"][0]["children"], AXNode::array());  // cut below the limit
  node = serialize(root, 2);
  EXPECT_EQ(node["children"][0]["children"][0]["type"], "Button");
}

// Being hidden outweighs both focus and a control role, and focus alone keeps a visible static
// text. A group stays only for the sake of a kept descendant, so the empty one goes.
TEST(AXSerialization, InteractiveOnlyKeepsControlsAndTheirAncestors) {
  auto hidden_focused = element("AXButton");
  hidden_focused->define_value("isAccessibilityHidden", true);
  hidden_focused->define_value("isAccessibilityFocused", true);
  auto visible_focused = element("AXStaticText");
  visible_focused->define_value("isAccessibilityFocused", true);
  auto text = element("AXStaticText");
  auto button = element("AXButton");
  auto group = element("AXGroup");
  set_children(group, {button});
  auto switch_without_prefix = element("Switch");
  auto empty_group = element("AXGroup");

  struct Case {
    const char* name;
    objc::ObjectRef element;
    bool kept;
  } cases[] = {
      {"hidden focused leaf", hidden_focused, false},
      {"visible focused leaf", visible_focused, true},
      {"static text leaf", text, false},
      {"group of a button", group, true},
      {"role word without the prefix", switch_without_prefix, true},
      {"empty group", empty_group, false},
  };
  for (const auto& c : cases) {
    ZRPAXVisitedSet visited;
    auto node = ZRPAXSerializeElementWithOptions(c.element, "T", visited, 0, 80, true);
    EXPECT_EQ(node.has_value(), c.kept) << c.name;
  }
  // A new set is needed because the loop has already visited `group`, and an element met before
  // gives no node.
  ZRPAXVisitedSet visited;
  auto kept = *ZRPAXSerializeElementWithOptions(group, "T", visited, 0, 80, true);
  ASSERT_EQ(kept["children"].size(), 1u);
  // This differs from the full mode, where a leaf carries an empty "children" array.
  EXPECT_FALSE(kept["children"][0].contains("children"));  // a kept leaf has no "children"
}

// Values with a JSON form pass through: the dictionary stays an object and true stays a boolean.
// The attributed string, the size and infinity, which JSON numbers cannot express, are replaced by
// their description text.
TEST(AXSerialization, LabelValuesThatAreNotJsonBecomeTheirDescription) {
  static const objc::ClassRef attributed = [] {
    auto c = objc::Class::create("FakeAttributedString");
    c->method("description", [](objc::Object&, const objc::Args&) -> error::Result<Value> {
      return Value(std::string("Sign in{\n    NSColor = red;\n}"));
    });
    return c;
  }();
  struct Case {
    Value label;
    AXNode expected;
  } cases[] = {
      {Value(attributed->alloc()), "Sign in{\n    NSColor = red;\n}"},
      {Value(objc::Dictionary{{"a", Value(1)}, {"b", Value("x")}}), kelmora::json::parse_ordered(R"({"a":1,"b":"x"})")},
      {Value(objc::Size{3, 4}), "{3, 4}"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value(true), true},
  };
  for (const auto& c : cases) {
    auto e = element("AXButton");
    e->define_value("accessibilityLabel", c.label);
    EXPECT_EQ(serialize(e)["AXLabel"], c.expected) << c.label.description();
  }
}

// The walk goes depth first, so `shared` is written under `first` before `second` is reached, and
// `second` remains with no children. The third entry repeats `first` and is dropped, leaving two
// children instead of three.
TEST(AXSerialization, ElementMetTwiceIsSerializedAtItsFirstPlaceOnly) {
  auto shared = element("AXButton");
  shared->define_value("accessibilityLabel", "Shared");
  auto first = element("AXGroup");
  auto second = element("AXGroup");
  set_children(first, {shared});
  set_children(second, {shared});
  auto root = element("AXApplication");
  set_children(root, {first, second, first});

  const AXNode node = serialize(root);
  ASSERT_EQ(node["children"].size(), 2u);  // the second visit of `first` gives nothing
  EXPECT_EQ(node["children"][0]["children"].size(), 1u);
  EXPECT_EQ(node["children"][1]["children"], AXNode::array());
}

// Each getter fails on its own: a raise costs only that key, which takes its default, and the rest
// of the node is still built.
TEST(AXSerialization, GettersThatRaiseGiveTheDefaults) {
  auto e = element("AXButton");
  auto raise = [](objc::Object&, const objc::Args&) -> error::Result<Value> {
    throw platform::coresim::RaisedException{"NSGenericException", "getter raised"};
  };
  for (const char* selector : {"accessibilityLabel", "accessibilityFrame", "isAccessibilityHidden", "accessibilityChildren"})
    e->define(selector, raise);
  // A plain element stands in as the translation. It has no setBridgeDelegateToken: either, so
  // this also covers a translation that cannot take the token.
  auto t = element();
  t->define("pid", raise);
  e->define_value("translation", Value(t));
  // A getter switched to fail answers like one that is not there.
  e->fail_selector("accessibilityRole", error::Error("refused"));

  const AXNode node = serialize(e);
  EXPECT_EQ(node["AXLabel"], nullptr);
  EXPECT_EQ(node["AXFrame"], "{{0, 0}, {0, 0}}");
  EXPECT_EQ(node["hidden"], false);
  EXPECT_EQ(node["pid"], 0);
  EXPECT_EQ(node["role"], nullptr);
  EXPECT_EQ(node["children"], AXNode::array());
}

TEST(AXSerializedNodes, TextAndUsableFrames) {
  // A blank label and a title that is not a string are passed over, and the value is trimmed, so "
  // On \n" gives "On". The identifier serves when it is the only text, and a null label gives an
  // empty string.
  EXPECT_EQ(ZRPAXSerializedNodeText(kelmora::json::parse_ordered(R"({"AXLabel":"  ","title":7,"AXValue":" On \n"})")), "On");
  EXPECT_EQ(ZRPAXSerializedNodeText(kelmora::json::parse_ordered(R"({"AXUniqueId":"id"})")), "id");
  EXPECT_EQ(ZRPAXSerializedNodeText(kelmora::json::parse_ordered(R"({"AXLabel":null})")), "");

  EXPECT_TRUE(ZRPAXSerializedNodeFrame(kelmora::json::parse_ordered(R"({"frame":{"x":0,"y":0,"width":1,"height":1}})")));
  // A frame needs all four numbers and a size above zero: these have zero width, no "y", a
  // negative width, text in place of an object, and no frame at all.
  for (const char* unusable : {R"({"frame":{"x":0,"y":0,"width":0,"height":1}})", R"({"frame":{"x":0,"width":1,"height":1}})",
                               R"({"frame":{"x":0,"y":0,"width":-1,"height":1}})", R"({"frame":"x"})", R"({})"}) {
    EXPECT_FALSE(ZRPAXSerializedNodeFrame(kelmora::json::parse_ordered(unusable))) << unusable;
  }
  AXNode node = kelmora::json::parse_ordered(R"({"frame":{"x":1,"y":2,"width":3,"height":4},"AXFrame":"old"})");
  ZRPAXSetSerializedNodeFrame(node, {{0, 0}, {0, 10}});  // unusable: nothing changes
  EXPECT_EQ(node["AXFrame"], "old");
  // A usable frame updates both forms together, so the text and the "frame" object stay in step.
  ZRPAXSetSerializedNodeFrame(node, {{5, 6}, {7, 8}});
  EXPECT_EQ(node["AXFrame"], "{{5, 6}, {7, 8}}");
  EXPECT_EQ(node["frame"]["width"], 7.0);
}

// Matching ignores case and accepts words with a space or without the prefix, as "text field" and
// "TabBar" show. "EditText" does not count as a control word.
TEST(AXRoles, ControlWordsInAnyCase) {
  for (const char* role : {"AXButton", "AXTextField", "text field", "AXCheckBox", "AXWebView", "TabBar", "AXScrollArea"})
    EXPECT_TRUE(ZRPAXRoleLooksInteractive(role)) << role;
  for (const char* role : {"AXStaticText", "AXImage", "AXGroup", "", "EditText"})
    EXPECT_FALSE(ZRPAXRoleLooksInteractive(role)) << role;
}

// Leading spaces, one sign and leading zeros are skipped, then the next character decides: a digit
// from 1 to 9, or y or t in either case, means yes. So "  +007" is decided by the 7, while " 0a"
// stops at the a and "+" has nothing left to read.
TEST(AXDebugLog, BoolValueRule) {
  for (const char* yes : {"1", "YES", "y", "true", "T", "  +007", "-9", "00012"}) EXPECT_TRUE(ZRPAXBoolValue(yes)) << yes;
  for (const char* no : {"", "0", "no", "false", "000", " -0", "+", "x1", " 0a"}) EXPECT_FALSE(ZRPAXBoolValue(no)) << no;
}

TEST(AXDebugLog, SilentWithoutTheSetting) {
  // The test runs without KELMORA_AX_DEBUG (the first read decides for the process).
  ASSERT_FALSE(ZRPAXDebugEnabled());
  ::testing::internal::CaptureStderr();
  // Two ways to the log are tried under one capture: a direct call, and a getter that raises
  // during serialization.
  ZRPAXDebugLog("callback token={} request={}", "T", "R");
  auto e = element("AXButton");
  e->define("accessibilityLabel", [](objc::Object&, const objc::Args&) -> error::Result<Value> {
    throw platform::coresim::RaisedException{"NSGenericException", "raised"};
  });
  serialize(e);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kelmora::native::accessibility
