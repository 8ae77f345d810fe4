// The elements of a scene: reading Scene.json screens, hit tests, accessibility nodes.
#include "platform/devicehost/scene_model.hpp"

#include <gtest/gtest.h>

#include "text/json.hpp"

namespace kelmora::platform::devicehost {
namespace {

using Json = nlohmann::json;

// Serves both as scene input and, in SceneNodes, as the expected frame of a node, where comparing
// whole objects also rules out extra keys.
Json frame(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// Unreadable entries are dropped one by one and their siblings stay: two of three screens, three
// of four elements and five of seven actions come through.
TEST(SceneScreens, ReadsElementsActionsAndIdsAndSkipsWhatIsUnreadable) {
  // A brace list becomes a JSON object when each of its items is a pair starting with a string,
  // and an array otherwise, so a new item here can change the kind of its container.
  const Json scene = {
      {"title", "Old"},
      {"color", "#102030"},
      {"screens",
       {{{"id", "main"},
         {"color", "#abcdef"},
         {"elements",
          {{{"id", "go"},
            {"role", "AXButton"},
            {"label", "Go"},
            {"frame", frame(1, 2, 3, 4)},
            {"enabled", false},
            {"actions",
             {{{"type", "goTo"}, {"screen", "next"}},
              {{"type", "setValue"}, {"target", "field"}, {"value", "x"}},
              {{"type", "toggle"}},
              {{"type", "openURL"}, {"url", "https://example.com"}},
              {{"type", "launch"}, {"bundleId", "com.example.other"}},
              {{"type", "explode"}},
              {{"type", "goTo"}}}}},
           {{"id", "go"}, {"label", 7}, {"children", {{{"role", "AXStaticText"}}, "junk"}}},
           {{"role", "AXTextField"}, {"value", "v"}, {"focused", true}, {"color", "red"}},
           "not an element"}}},
        {{"id", "main"}},
        "not a screen"}}};
  const auto screens = parse_screens(scene);
  // ASSERT, not EXPECT, wherever later lines index or dereference the result: a wrong size must
  // end the test before that.
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].id, "main");
  // The screen's own colour wins over the scene-wide #102030.
  EXPECT_EQ(screens[0].color, 0xabcdefu);
  // The made-up id ends in the screen's zero-based place in the list.
  EXPECT_EQ(screens[1].id, "screen1") << "a repeated screen id is replaced";
  const auto& elements = screens[0].elements;
  ASSERT_EQ(elements.size(), 3u);

  const Element& go = elements[0];
  EXPECT_EQ(go.role, "AXButton");
  EXPECT_EQ(go.frame, (Rect{1, 2, 3, 4}));
  EXPECT_FALSE(go.enabled);
  using Kind = ElementAction::Kind;
  ASSERT_EQ(go.actions.size(), 5u) << "unknown types and a goTo without a screen are dropped";
  // Fields not named here keep their defaults, so each comparison also checks that nothing else
  // was filled in.
  EXPECT_EQ(go.actions[0], (ElementAction{.kind = Kind::GoTo, .screen = "next"}));
  EXPECT_EQ(go.actions[1], (ElementAction{.kind = Kind::SetValue, .target = "field", .value = "x"}));
  // A toggle without a target is kept, whereas a goTo needs its screen.
  EXPECT_EQ(go.actions[2], (ElementAction{.kind = Kind::Toggle}));
  EXPECT_EQ(go.actions[3], (ElementAction{.kind = Kind::OpenUrl, .url = "https://example.com"}));
  EXPECT_EQ(go.actions[4], (ElementAction{.kind = Kind::Launch, .bundle_id = "com.example.other"}));

  // A repeated id and missing ids are made from the element's place.
  EXPECT_EQ(elements[1].id, "main/1");
  EXPECT_EQ(elements[1].role, "AXGroup");
  EXPECT_FALSE(elements[1].label) << "a label that is no text is absent";
  ASSERT_EQ(elements[1].children.size(), 1u);
  // Places count from zero: screen main, its element 1, that element's child 0.
  EXPECT_EQ(elements[1].children[0].id, "main/1.0");
  EXPECT_EQ(elements[2].id, "main/2");
  EXPECT_TRUE(elements[2].focused);
  // "red" is not in the #rrggbb form, which costs the element its colour but not its place.
  EXPECT_FALSE(elements[2].color);

  // A scene of title and colour only has no screens.
  EXPECT_TRUE(parse_screens(Json{{"title", "Hello"}, {"color", "#2060c0"}}).empty());
  // A document that is no object yields no screens rather than an error.
  EXPECT_TRUE(parse_screens(Json::array()).empty());
  EXPECT_EQ(parse_color("#2060c0"), 0x2060c0u);
  // One case for each rule: six digits, all of them hex, a leading hash, and a string rather than
  // a number.
  for (const Json& bad : {Json("#12345"), Json("#12345g"), Json("123456"), Json(0x123456)}) EXPECT_FALSE(parse_color(bad)) << bad;
}

// The web view only fills gaps in its element: "page" gives neither role nor label and so takes
// AXWebArea and its page title "Docs".
TEST(SceneScreens, WebViewsCarryTheirPageAndDefaultToAWebArea) {
  const Json scene = kelmora::json::parse_nlohmann(R"({"screens": [{"id": "s", "elements": [
      {"id": "page", "webView": {"title": "Docs", "url": "https://example.com/", "content": [{"tag": "p", "text": "Hi"}]}},
      {"id": "own", "role": "AXGroup", "label": "Mine", "webView": {"url": "https://example.org/", "content": "text"}},
      {"id": "bad", "webView": {"title": 5, "content": {"tag": "p"}}},
      {"id": "none", "webView": "https://example.net/"}]}]})");
  // This has to be a copy: at(0) refers into the vector just returned, which is gone at the end of
  // the line.
  const auto elements = parse_screens(scene).at(0).elements;
  ASSERT_EQ(elements.size(), 4u);
  ASSERT_TRUE(elements[0].web_view);
  EXPECT_EQ(elements[0].role, "AXWebArea");
  EXPECT_EQ(elements[0].label, "Docs");
  EXPECT_EQ(*elements[0].web_view,
            (WebView{"Docs", "https://example.com/", kelmora::json::parse_nlohmann(R"([{"tag": "p", "text": "Hi"}])")}));
  // Given role and label stay; a text content is kept as it is.
  EXPECT_EQ(elements[1].role, "AXGroup");
  EXPECT_EQ(elements[1].label, "Mine");
  EXPECT_EQ(elements[1].web_view->content, "text");
  // Keys of the wrong type count as absent; a webView that is no object makes no web view.
  EXPECT_EQ(*elements[2].web_view, WebView{});
  // The title 5 is no text, so it is not lent to the label either.
  EXPECT_FALSE(elements[2].label);
  EXPECT_FALSE(elements[3].web_view);
  EXPECT_EQ(elements[3].role, "AXGroup");
}

Element box(std::string id, Rect frame, std::vector<Element> children = {}) {
  Element e;
  e.id = std::move(id);
  e.frame = frame;
  e.children = std::move(children);
  return e;
}

// Reading stops at the limit, but the screen and the levels above the cut are kept; the scene as a
// whole is not refused.
TEST(SceneScreens, ElementsNestedBeyondTheLimitAreNotRead) {
  // Far deeper than a thread's stack could follow one call per level.
  // Built by moves: a copy of so deep a document would itself recurse once per level.
  auto wrapped = [](Json inner) {
    Json list = Json::array();
    list.push_back(std::move(inner));
    return list;
  };
  Json element = {{"id", "bottom"}};
  // Each turn puts the element built so far under a new parent, so "bottom" ends up 200000 levels
  // below the outermost element.
  for (int level = 0; level < 200000; ++level) {
    Json outer = Json::object();
    outer["children"] = wrapped(std::move(element));
    element = std::move(outer);
  }
  Json screen = {{"id", "deep"}};
  screen["elements"] = wrapped(std::move(element));
  Json scene = Json::object();
  scene["screens"] = wrapped(std::move(screen));
  const auto screens = parse_screens(scene);
  ASSERT_EQ(screens.size(), 1u);
  std::size_t depth = 0;
  // A top-level element counts as depth 1. Each level holds one element, so front() follows the
  // whole chain, and the walk ends at the element whose children were not read.
  for (const auto* level = &screens[0].elements; !level->empty(); level = &level->front().children) ++depth;
  EXPECT_EQ(depth, kMaxSceneDepth);
}

TEST(SceneHitTest, HalfOpenFramesDeepestFirstAndLaterSiblingsWin) {
  // Only the parent gets marked. The child carries no mark of its own, so the point (5, 5) shows
  // that the parent's mark shuts out what it holds.
  Element hidden = box("hidden", {0, 0, 100, 100}, {box("underHidden", {0, 0, 10, 10})});
  hidden.hidden = true;
  // The hidden element stands last and covers the whole area, so as the latest sibling it would
  // win each point inside if it were not passed over.
  const std::vector<Element> tree{
      box("panel", {0, 0, 100, 100}, {box("button", {10, 10, 20, 20}), box("overlap", {25, 25, 20, 20})}),
      box("later", {50, 50, 50, 50}),
      hidden,
  };
  // On both axes "button" spans 10 up to but not including 30, and "overlap" 25 up to 45. So (27,
  // 27) lies in both, while (30, 15) is just past the button and still above the overlap, which
  // leaves the panel.
  const struct {
    double x, y;
    const char* expected;
  } cases[] = {
      {10, 10, "button"},     // the left and top edges are inside
      {29.99, 20, "button"},
      {30, 15, "panel"},      // the right edge belongs to the neighbour
      {15, 30, "panel"},      // and the bottom edge
      {27, 27, "overlap"},    // the later of two overlapping siblings
      {60, 60, "later"},      // a later sibling over an earlier one's area
      {5, 5, "panel"},        // a hidden element and what it holds are never hit
      {99.5, 99.5, "later"},
      {100, 50, nullptr},
      {-0.01, 5, nullptr},
  };
  for (const auto& c : cases) {
    const Element* hit = hit_test(tree, c.x, c.y);
    if (!c.expected) {
      EXPECT_EQ(hit, nullptr) << c.x << "," << c.y;
    } else {
      ASSERT_NE(hit, nullptr) << c.x << "," << c.y;
      EXPECT_EQ(hit->id, c.expected) << c.x << "," << c.y;
    }
  }
}

// The field itself is not marked hidden; its node must take that from the group around it.
TEST(SceneNodes, CarryTheProtocolKeysAndHideWhatIsInsideAHiddenElement) {
  Element field;
  field.id = "pw";
  field.role = "AXTextField";
  field.subrole = "AXSecureTextField";
  // Three characters but four bytes in UTF-8, so the three bullets expected below show that
  // characters are counted, not bytes.
  field.value = "h\u00e9!";
  field.placeholder = "Password";
  field.frame = {1, 2, 3, 4};
  Element group = box("group", {0, 0, 10, 10}, {field});
  group.hidden = true;
  const Json root = application_node("app:x", "Login", {0, 0, 375, 667}, {group});
  EXPECT_EQ(root["role"], "AXApplication");
  EXPECT_EQ(root["label"], "Login");
  EXPECT_EQ(root["frame"], frame(0, 0, 375, 667));
  EXPECT_EQ(root["hidden"], false);
  // Nodes are read through const references because operator[] on a mutable Json adds a missing
  // key as null.
  const Json& g = root["children"][0];
  EXPECT_EQ(g["hidden"], true);
  EXPECT_FALSE(g.contains("label")) << "keys of what an element lacks are absent";
  const Json& pw = g["children"][0];
  EXPECT_EQ(pw["hidden"], true) << "inside a hidden group";
  EXPECT_EQ(pw["value"], "\u2022\u2022\u2022") << "one bullet per character of a secure field";
  EXPECT_EQ(pw["subrole"], "AXSecureTextField");
  EXPECT_EQ(pw["placeholder"], "Password");
  // No children gives an empty list, not an absent key as with the label.
  EXPECT_EQ(pw["children"], Json::array());
  // These keys are present even where the element left the field at its default, as this one does
  // with enabled, focused and selected.
  for (const char* key : {"id", "role", "frame", "enabled", "hidden", "focused", "selected", "children"})
    EXPECT_TRUE(pw.contains(key)) << key;
}

}  // namespace
}  // namespace kelmora::platform::devicehost
