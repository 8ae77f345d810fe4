// The test inspector agent's answers and settings, without a carrier: what each behaviour makes
// of a request, the info each framework reports, and the hierarchy in each framework's shape
// built from a Scene.json screen.
#include <gtest/gtest.h>

#include "platform/simapp/agent_core.hpp"
#include "platform/simapp/framework_trees.hpp"
#include "text/json.hpp"

namespace kelmora::platform::simapp {
namespace {

using Json = nlohmann::json;

// The start screen is the second one, so taking the first by mistake would show "Not shown". Its
// deepest visible chain is form, save, icon, which fixes the depths expected below. The debug
// element is hidden, but its child inner carries no hidden mark of its own.
const Json kScene = kelmora::json::parse_nlohmann(R"({
  "screens": [
    {"id": "other", "elements": [{"id": "nope", "role": "AXStaticText", "label": "Not shown"}]},
    {"id": "main", "elements": [
      {"id": "form", "role": "AXGroup", "label": "Form", "frame": {"x": 0, "y": 40, "width": 375, "height": 300},
       "children": [
         {"id": "name", "role": "AXTextField", "label": "Name", "value": "Ada", "placeholder": "Your name",
          "identifier": "form.name", "frame": {"x": 20, "y": 60, "width": 335, "height": 44}},
         {"id": "save", "role": "AXButton", "label": "Save", "identifier": "form.save", "help": "Stores it",
          "enabled": false, "frame": {"x": 20, "y": 120, "width": 335, "height": 44},
          "children": [{"id": "icon", "role": "AXImage", "label": "Disk"}]}]},
      {"id": "debug", "role": "AXStaticText", "label": "Debug", "hidden": true,
       "children": [{"id": "inner", "role": "AXStaticText", "label": "Inner"}]}]}],
  "initialScreen": "main"
})");

AgentSettings settings(Framework framework, Behaviour behaviour = Behaviour::Normal) {
  AgentSettings out;
  out.framework = framework;
  out.behaviour = behaviour;
  // Set for every behaviour, so the tests can show that only Slow passes it on.
  out.delay = std::chrono::milliseconds(1234);
  return out;
}

// The agent gets its screen through a callable, here one that returns the scene's start screen.
// The identity's values reappear in the expectations: 4242 as processIdentifier and the bundle
// path as sourceRoot.
AgentCore core(AgentSettings s) {
  AppIdentity app{4242, "UDID", "/devices/UDID", "/b/Form.app", "/b/Form.app/Form", "com.example.form", "Form", kScene};
  return AgentCore(std::move(s), app, [] { return initial_screen("Form", kScene); });
}

// An int such as 7 is stored by nlohmann as a signed number, so the agent has to accept
// non-negative signed ids as well as unsigned ones.
Json request(const std::string& method, Json params = nullptr, Json id = 7) {
  return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

TEST(AgentCoreTest, InfoNamesTheProcessTheBundleAndTheFrameworksAvailabilityKeys) {
  struct Case {
    Framework framework;
    Json keys;
  };
  // SwiftUI and TesselWeaver share the appHierarchy key and differ only in the source. UIKit has
  // no top-level source at all.
  const Case cases[] = {
      {Framework::ReactNative, {{"source", "react-native"}, {"reactNative", {{"available", true}}}}},
      {Framework::Flutter, {{"source", "flutter"}, {"flutter", {{"available", true}}}}},
      {Framework::SwiftUI, {{"source", "swiftui"}, {"appHierarchy", {{"available", true}, {"source", "swiftui"}}}}},
      {Framework::TesselWeaver,
       {{"source", "tesselweaver"}, {"appHierarchy", {{"available", true}, {"source", "tesselweaver"}}}}},
      {Framework::UIKit, {{"uikit", {{"available", true}}}}},
  };
  for (const auto& c : cases) {
    const Json info = core(settings(c.framework)).info();
    SCOPED_TRACE(framework_name(c.framework));
    EXPECT_EQ(info["processIdentifier"], 4242);
    EXPECT_EQ(info["protocolVersion"], "1");
    EXPECT_EQ(info["bundleIdentifier"], "com.example.form");
    EXPECT_EQ(info["bundleName"], "Form");
    EXPECT_EQ(info["sourceRoot"], "/b/Form.app");
    for (const auto& [key, value] : c.keys.items()) EXPECT_EQ(info[key], value) << key;
    // Checks the absent keys too: an agent must not announce another framework's availability next
    // to its own.
    for (const char* key : {"source", "reactNative", "flutter", "appHierarchy", "uikit"})
      EXPECT_EQ(info.contains(key), c.keys.contains(key)) << key;
    // A second agent with the same settings must produce identical info, here as the params of the
    // event.
    EXPECT_EQ(core(settings(c.framework)).ready_event(), (Json{{"method", "Inspector.ready"}, {"params", info}}));
  }
}

TEST(AgentCoreTest, EachBehaviourShapesTheReplyAndInspectorGetInfoStaysAnswered) {
  struct Case {
    Behaviour behaviour;
    // Empty means that nothing is sent. That differs from NoResult, which does reply, but with the
    // id alone.
    std::optional<Json> reply;
    int delay_ms;
  };
  // A normal View.get does not look the element up; its result repeats the method and the params.
  const Json echo = {{"method", "View.get"}, {"params", {{"id", "save"}}}};
  const Case cases[] = {
      {Behaviour::Normal, Json{{"id", 7}, {"result", echo}}, 0},
      {Behaviour::Error, Json{{"id", 7}, {"error", {{"message", "Simulated inspector failure in View.get."}}}}, 0},
      {Behaviour::NoResult, Json{{"id", 7}}, 0},
      {Behaviour::Slow, Json{{"id", 7}, {"result", echo}}, 1234},
      {Behaviour::Silent, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const AgentCore agent = core(settings(Framework::UIKit, c.behaviour));
    const auto answer = agent.answer(request("View.get", {{"id", "save"}}));
    EXPECT_EQ(answer.reply, c.reply) << static_cast<int>(c.behaviour);
    EXPECT_EQ(answer.delay.count(), c.delay_ms);
    // Id 0 is a valid id and must not be taken for a missing one. With no methods named, the info
    // stays outside every behaviour, so it is answered without delay even by the Silent and Slow
    // agents.
    const auto info = agent.answer(request("Inspector.getInfo", nullptr, 0));
    ASSERT_TRUE(info.reply);
    EXPECT_EQ((*info.reply)["result"]["processIdentifier"], 4242);
    EXPECT_EQ(info.delay.count(), 0);
  }
  // Named methods replace the default set: here only the info goes unanswered.
  auto s = settings(Framework::UIKit, Behaviour::Silent);
  // Creates an empty set first. A set that is present, unlike an absent one, limits the behaviour
  // to the names in it, so Runtime.ping is answered below although the agent is Silent.
  s.behaviour_methods.emplace();
  s.behaviour_methods->emplace("Inspector.getInfo");
  const AgentCore picky = core(s);
  EXPECT_FALSE(picky.answer(request("Inspector.getInfo")).reply);
  EXPECT_EQ(picky.answer(request("Runtime.ping")).reply, (Json{{"id", 7}, {"result", Json::object()}}));
}

TEST(AgentCoreTest, OnlyRequestsAreAnsweredAndUnknownMethodsFail) {
  const AgentCore agent = core(settings(Framework::UIKit));
  // Each message breaks one condition for being a request: it must be an object, carry an id that
  // is a non-negative integer (not 1.0 or "1"), and have a string as its method. The last one is
  // the agent's own kind of event, which has no id.
  for (const Json& message : {Json::array({1}), Json("text"), Json{{"method", "Runtime.ping"}},
                              request("Runtime.ping", nullptr, -1), request("Runtime.ping", nullptr, 1.0),
                              request("Runtime.ping", nullptr, "1"), Json{{"id", 1}, {"method", 5}},
                              Json{{"method", "Inspector.ready"}, {"params", {{"processIdentifier", 1}}}}})
    EXPECT_FALSE(agent.answer(message).reply) << message;
  // The largest uint64 must come back unchanged, which rules out passing ids through a signed
  // integer or a double. An unknown method still gets an error reply, so the caller is not left
  // waiting.
  EXPECT_EQ(agent.answer(request("DOM.getDocument", nullptr, 18446744073709551615ull)).reply,
            (Json{{"id", 18446744073709551615ull}, {"error", {{"message", "Unknown inspector method DOM.getDocument."}}}}));
  // The script is not run: the result repeats the request instead of giving 2.
  EXPECT_EQ(agent.answer(request("View.evaluateScript", {{"script", "1+1"}})).reply,
            (Json{{"id", 7}, {"result", {{"method", "View.evaluateScript"}, {"params", {{"script", "1+1"}}}}}}));
}

//! The hierarchy result of `framework` for `params`.
Json hierarchy(Framework framework, Json params = Json::object()) {
  auto answer = core(settings(framework)).answer(request("View.getHierarchy", std::move(params)));
  EXPECT_TRUE(answer.reply && answer.reply->contains("result"));
  // A function that returns a value cannot use ASSERT, so a missing reply is recorded as a failure
  // and a null Json is returned.
  return answer.reply ? (*answer.reply)["result"] : Json();
}

TEST(AgentCoreTest, HierarchiesComeInTheFrameworksOwnShapeFromTheStartScreen) {
  struct Case {
    Framework framework;
    const char* kind;       // the key naming a node's type
    const char* root_type;  // the framework's root
    const char* button;     // the Save button's type
    const char* label_key;  // where the button's label goes
  };
  // UIKit is absent because its nodes have another shape, checked in the next test.
  const Case cases[] = {
      {Framework::ReactNative, "type", "RCTRootView", "Pressable", "props"},
      {Framework::Flutter, "widget", "MaterialApp", "ElevatedButton", "semantics"},
      {Framework::SwiftUI, "view", "WindowGroup", "Button", "label"},
      {Framework::TesselWeaver, "component", "Stage", "Button", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(framework_name(c.framework));
    const Json result = hierarchy(c.framework);
    EXPECT_EQ(result["source"], framework_name(c.framework));
    EXPECT_EQ(result["coordinateSpace"], "screen");
    // Sizes are asserted before indexing, since reading past the end of a const Json array is
    // undefined.
    ASSERT_EQ(result["roots"].size(), 1u);
    const Json& root = result["roots"][0];
    EXPECT_EQ(root[c.kind], c.root_type);
    ASSERT_EQ(root["children"].size(), 1u) << "the hidden element is left out";
    const Json& form = root["children"][0];
    ASSERT_EQ(form["children"].size(), 2u);
    // Children keep the scene's order: the name field is 0 and the save button is 1.
    const Json& save = form["children"][1];
    EXPECT_EQ(save[c.kind], c.button);
    // React Native and Flutter nest the label one level down; for the other two, the key holds the
    // label itself.
    const Json& label = std::string(c.label_key) == "props"       ? save["props"]["accessibilityLabel"]
                        : std::string(c.label_key) == "semantics" ? save["semantics"]["label"]
                                                                  : save[c.label_key];
    EXPECT_EQ(label, "Save");
    // The one child is the icon, so nesting below a button survives.
    EXPECT_EQ(save["children"].size(), 1u);
  }
  // These are the form's children. The scene's enabled: false turns into disabled: true, and
  // identifier becomes testID.
  const Json rn = hierarchy(Framework::ReactNative)["roots"][0]["children"][0]["children"];
  EXPECT_EQ(rn[0]["testID"], "form.name");
  EXPECT_EQ(rn[0]["props"]["value"], "Ada");
  EXPECT_EQ(rn[1]["props"]["disabled"], true);
  // The frame stays in screen coordinates: y is 120 as in the scene, not 80 as it would be
  // relative to the form at y 40.
  EXPECT_EQ(rn[1]["layout"], (Json{{"x", 20}, {"y", 120}, {"width", 335}, {"height", 44}}));
}

TEST(AgentCoreTest, TheUIKitHierarchyIsMadeOfInAppViewNodes) {
  const Json result = hierarchy(Framework::UIKit, {{"includeHidden", true}});
  EXPECT_EQ(result["source"], "uikit");
  const Json& window = result["roots"][0];
  EXPECT_EQ(window["className"], "UIWindow");
  // UIKit puts a view between the window and the screen's elements, one level more than the other
  // frameworks have.
  const Json& view = window["children"][0];
  EXPECT_EQ(view["viewController"]["title"], "Form");
  ASSERT_EQ(view["children"].size(), 2u) << "asked for, the hidden element is there";
  const Json& name = view["children"][0]["children"][0];
  EXPECT_EQ(name["className"], "UITextField");
  EXPECT_EQ(name["id"], "name");
  // The whole object is compared, so an element without help must have no hint key. The save
  // button, which has help, shows it as its hint below.
  EXPECT_EQ(name["accessibility"], (Json{{"identifier", "form.name"}, {"label", "Name"}, {"value", "Ada"}}));
  EXPECT_EQ(name["text"], "Ada");
  EXPECT_EQ(name["placeholder"], "Your name");
  EXPECT_EQ(name["frameInScreen"], (Json{{"x", 20}, {"y", 60}, {"width", 335}, {"height", 44}}));
  const Json& save = view["children"][0]["children"][1];
  EXPECT_EQ(save["title"], "Save");
  EXPECT_EQ(save["isUserInteractionEnabled"], false);
  // A disabled button still lists its tap action; only the interaction flag changes.
  EXPECT_EQ(save["control"]["actions"], Json::array({"tap"}));
  EXPECT_EQ(save["accessibility"]["hint"], "Stores it");
  const Json& debug = view["children"][1];
  EXPECT_EQ(debug["isHidden"], true);
  EXPECT_EQ(debug["children"][0]["isHidden"], true) << "what a hidden element holds is hidden too";

  // Any agent answers with its UIKit views when those are asked for.
  EXPECT_EQ(hierarchy(Framework::ReactNative, {{"source", "uikit"}})["roots"][0]["className"], "UIWindow");
}

TEST(AgentCoreTest, MaxDepthEmptiesTheChildrenOfNodesThatDeep) {
  // Counts the edges down to the deepest node: a leaf keeps deepest at -1 and returns 0. The
  // lambda takes itself as an argument because it cannot name itself. Every node needs a children
  // key, even an empty one, since looking up a missing key in a const Json is undefined.
  auto depth = [](const Json& node, auto&& self) -> int {
    int deepest = -1;
    for (const auto& child : node["children"]) deepest = std::max(deepest, self(child, self));
    return deepest + 1;
  };
  // Window, view, form, save and icon are five nodes, hence depth 4.
  EXPECT_EQ(depth(hierarchy(Framework::UIKit)["roots"][0], depth), 4);
  for (int limit : {0, 1, 2, 3, 9}) {
    const Json roots = hierarchy(Framework::Flutter, {{"maxDepth", limit}})["roots"];
    // Flutter's tree is app, form, save, icon, so its full depth is 3: a limit of 2 gives 2, while
    // 9 changes nothing.
    EXPECT_EQ(depth(roots[0], depth), std::min(limit, 3)) << limit;
  }
  EXPECT_EQ(depth(hierarchy(Framework::UIKit, {{"maxDepth", -1}})["roots"][0], depth), 4)
      << "a depth that is not an unsigned number is no limit";
}

TEST(AgentSettingsTest, ReadsTheLaunchSettings) {
  auto none = read_agent_settings({{"KELMORA_INSPECTOR_FRAMEWORK", "flutter"}});
  ASSERT_TRUE(none.ok());
  // Two layers are read here: the outer one says whether the settings were understood, the inner
  // one whether an agent is wanted. Without KELMORA_INSPECTOR there is none, even if a framework
  // is named.
  EXPECT_FALSE(*none);

  auto websocket = read_agent_settings({{"KELMORA_INSPECTOR", "websocket"}});
  ASSERT_TRUE(websocket.ok() && *websocket);
  const AgentSettings& ws = **websocket;
  EXPECT_EQ(ws.mode, AgentMode::WebSocket);
  EXPECT_EQ(ws.framework, Framework::UIKit);
  EXPECT_EQ(ws.behaviour, Behaviour::Normal);
  EXPECT_EQ((std::tuple(ws.endpoint.host, ws.endpoint.port, ws.endpoint.target)),
            (std::tuple(std::string("127.0.0.1"), 4310, std::string("/api/inspector/connect"))));
  // Normal behaviour misbehaves on no method.
  EXPECT_FALSE(ws.misbehaves_on("View.get"));

  // Covers the looser input: the brackets of an IPv6 host are dropped, a URL without a path gets
  // the target "/", and the blank and the trailing comma in the method list are tolerated.
  auto poll = read_agent_settings({{"KELMORA_INSPECTOR", "poll"},
                                   {"KELMORA_INSPECTOR_URL", "http://[::1]:4999"},
                                   {"KELMORA_INSPECTOR_FRAMEWORK", "tesselweaver"},
                                   {"KELMORA_INSPECTOR_BEHAVIOUR", "slow"},
                                   {"KELMORA_INSPECTOR_DELAY_MS", "50"},
                                   {"KELMORA_INSPECTOR_BEHAVIOUR_METHODS", "View.get, Runtime.ping,"}});
  ASSERT_TRUE(poll.ok() && *poll);
  EXPECT_EQ((*poll)->endpoint.host, "::1");
  EXPECT_EQ((*poll)->endpoint.port, 4999);
  EXPECT_EQ((*poll)->endpoint.target, "/");
  EXPECT_EQ((*poll)->framework, Framework::TesselWeaver);
  EXPECT_EQ((*poll)->delay.count(), 50);
  EXPECT_TRUE((*poll)->misbehaves_on("Runtime.ping"));
  // Not in the named list, so the slow behaviour leaves it alone.
  EXPECT_FALSE((*poll)->misbehaves_on("View.getHierarchy"));

  auto ndjson = read_agent_settings({{"KELMORA_INSPECTOR", "ndjson"}, {"KELMORA_INSPECTOR_BEHAVIOUR", "error"}});
  ASSERT_TRUE(ndjson.ok() && *ndjson);
  // No port is made up when none is given.
  EXPECT_FALSE((*ndjson)->port);
  // With no methods named, an error agent fails the hierarchy request but still answers the info.
  EXPECT_TRUE((*ndjson)->misbehaves_on("View.getHierarchy"));
  EXPECT_FALSE((*ndjson)->misbehaves_on("Inspector.getInfo"));

  // The two ports lie just outside the accepted range of 1 to 65535.
  const std::pair<const char*, const char*> refused[] = {
      {"KELMORA_INSPECTOR", "carrier-pigeon"},   {"KELMORA_INSPECTOR_FRAMEWORK", "qt"},
      {"KELMORA_INSPECTOR_BEHAVIOUR", "grumpy"}, {"KELMORA_INSPECTOR_PORT", "0"},
      {"KELMORA_INSPECTOR_PORT", "65536"},       {"KELMORA_INSPECTOR_DELAY_MS", "soon"},
  };
  for (const auto& [name, value] : refused) {
    env::Snapshot s{{"KELMORA_INSPECTOR", "ndjson"}};
    // Replaces the carrier in the first case and adds a setting in the others, where the valid
    // carrier leaves the added setting as the only thing to refuse.
    s[name] = value;
    auto read = read_agent_settings(s);
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_EQ(read.error().to_string(), std::string(name) + " is not understood: " + value);
  }
  // The first URL is well formed but has the http scheme, which the poll carrier accepts above and
  // the WebSocket carrier does not. The others lack a host, use port 0, or are no URL.
  for (const char* url : {"http://127.0.0.1:4310/api/inspector/connect", "ws://:4310/", "ws://127.0.0.1:0/", "nonsense"}) {
    auto read = read_agent_settings({{"KELMORA_INSPECTOR", "websocket"}, {"KELMORA_INSPECTOR_URL", url}});
    EXPECT_FALSE(read.ok()) << url;
  }
}

}  // namespace
}  // namespace kelmora::platform::simapp
