/*
 * Checks how an in-app agent's hierarchy answer becomes the value callers get: first the metadata,
 * request params and answer shapes on literal JSON, then a query to a live Python agent, and last
 * the tree that picks between the agent and the native source. Agent tests wrap the port and pid
 * of a PythonAgent in an InspectorSession. The tree tests put a session into FakeAccessibility,
 * which also supplies the native answer and records native reads, so a test can tell which source
 * served a request.
 */
#include "inspector_client/hierarchy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "accessibility/inspector_node.hpp"
#include "api/routes/accessibility_fakes.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "inspector_client/inspector_peer.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::inspector_client {

using accessibility::normalize_inspector_node;
using api::routes::AppState;
using api::routes::cached_accessibility_tree_value;

namespace {

using Json = nlohmann::json;
using kelmora::testing::HasError;
using Transport = InspectorSessionTransport;

// displayScale and sourceRoot come from the answer if it has them and otherwise from info.
// coordinateSpace comes only from the answer, and port and serviceUrl depend on the transport. The
// member `extra` must not pass through.
TEST(InspectorMetadata, TransportsAndWhereEachMemberComesFrom) {
  const Json info = kelmora::json::parse_nlohmann(R"({"bundleIdentifier":"com.shop","bundleName":"Shop","protocolVersion":"1",
                                    "displayScale":2,"sourceRoot":"/src","coordinateSpace":"info's","extra":true})");
  struct Case {
    Transport transport;
    Json answer;
    Json expected;
  };
  for (const auto& c : {
           // Without an answer, coordinateSpace is null although info carries one. In the second
           // case the answer's explicit null for sourceRoot wins over /src, so a present null
           // differs from a missing member. The array in the third case counts as no answer.
           Case{{Transport::WebSocket{}}, nullptr,
                kelmora::json::parse_nlohmann(R"({"bundleIdentifier":"com.shop","bundleName":"Shop","coordinateSpace":null,"displayScale":2,
                                "host":"127.0.0.1","port":null,"processIdentifier":77,"protocolVersion":"1",
                                "serviceUrl":null,"sourceRoot":"/src","transport":"websocket"})")},
           Case{{Transport::TcpNdjson{47380}}, kelmora::json::parse_nlohmann(R"({"displayScale":3,"coordinateSpace":"screen","sourceRoot":null})"),
                kelmora::json::parse_nlohmann(R"({"bundleIdentifier":"com.shop","bundleName":"Shop","coordinateSpace":"screen","displayScale":3,
                                "host":"127.0.0.1","port":47380,"processIdentifier":77,"protocolVersion":"1",
                                "serviceUrl":null,"sourceRoot":null,"transport":"tcp+ndjson"})")},
           Case{{Transport::RemoteWebSocket{"http://127.0.0.1:4311", "secret"}}, kelmora::json::parse_nlohmann(R"([1])"),
                kelmora::json::parse_nlohmann(R"({"bundleIdentifier":"com.shop","bundleName":"Shop","coordinateSpace":null,"displayScale":2,
                                "host":"127.0.0.1","port":null,"processIdentifier":77,"protocolVersion":"1",
                                "serviceUrl":"http://127.0.0.1:4311","sourceRoot":"/src","transport":"remote-websocket"})")},
       }) {
    EXPECT_EQ(inspector_metadata(info, c.answer, 77, c.transport), c.expected) << c.transport.label();
  }
  // An info that is not an object gives nulls; the token never shows.
  auto bare = inspector_metadata("text", nullptr, 1, {Transport::RemoteWebSocket{"http://h:1", "secret"}});
  EXPECT_EQ(bare["bundleName"], nullptr);
  EXPECT_EQ(bare.size(), 11u);
  EXPECT_EQ(kelmora::json::dump(bare).find("secret"), std::string::npos);
}

TEST(InAppHierarchy, ParamsAndTheShapesOfAnAnswer) {
  // An absent depth becomes 80, while an explicit 0 is sent as 0. The first request has no source
  // key at all, rather than a null one.
  EXPECT_EQ(kelmora::json::dump(in_app_hierarchy_params(std::nullopt, false, true, false)),
            R"({"includeHidden":true,"interactiveOnly":false,"maxDepth":80})");
  EXPECT_EQ(kelmora::json::dump(in_app_hierarchy_params(0, true, false, true)),
            R"({"includeHidden":false,"interactiveOnly":true,"maxDepth":0,"source":"uikit"})");

  const InspectorSession session{{"react-native"}, {Transport::TcpNdjson{47390}}, kelmora::json::parse_nlohmann(R"({"displayScale":2})"), 42};
  // Reduces an answer to one comparable string: the error text, or the source, a space and the
  // roots as JSON. On success it also checks the metadata and that source, roots and inspector are
  // the only members.
  auto roots_and_source = [&](const char* answer) -> std::string {
    auto result = in_app_hierarchy_from_answer(session, kelmora::json::parse_nlohmann(answer));
    if (!result.ok()) return result.error();
    EXPECT_EQ(result->at("inspector"), inspector_metadata(session.info.get(), kelmora::json::parse_nlohmann(answer), 42, session.transport));
    EXPECT_EQ(result->size(), 3u);
    return result->at("source").get<std::string>() + " " + kelmora::json::dump(result->at("roots"));
  };
  const std::string no_roots = "Inspector agent hierarchy response did not include roots.";
  // Framework sources pass their roots through unchanged, even a lone object, and flutter without
  // roots gives an empty list. The other answers here are treated as in-app-inspector and need an
  // array. The match is case-sensitive, so React-Native with roots {} fails.
  EXPECT_EQ(roots_and_source(R"({"source":"react-native","roots":{"tag":1}})"), R"(react-native {"tag":1})");
  EXPECT_EQ(roots_and_source(R"({"source":"flutter"})"), "flutter []");
  EXPECT_EQ(roots_and_source(R"({"source":"swiftui","roots":[{"type":"raw"}]})"), R"(swiftui [{"type":"raw"}])");
  EXPECT_EQ(roots_and_source(R"({"roots":[]})"), "in-app-inspector []");
  EXPECT_EQ(roots_and_source(R"({"source":5,"roots":null})"), no_roots);
  EXPECT_EQ(roots_and_source(R"({"source":"React-Native","roots":{}})"), no_roots);
  EXPECT_EQ(roots_and_source(R"({"source":"uikit"})"), no_roots);
  EXPECT_EQ(roots_and_source(R"([1,2])"), no_roots);
  // Each root goes through normalize_inspector_node with the session's pid, 42. The bare 7 is
  // normalized too, instead of failing the answer.
  const std::string normalized = roots_and_source(R"({"source":"uikit","roots":[{"className":"UILabel","text":"Hi"},7]})");
  const Json label = kelmora::json::parse_nlohmann(R"({"className":"UILabel","text":"Hi"})");
  EXPECT_EQ(normalized, "in-app-inspector " + kelmora::json::dump(Json::array({normalize_inspector_node(label, 42),
                                                                               normalize_inspector_node(7, 42)})));
}

// ---- through a real agent ------------------------------------------------------------------

InspectorSession port_session(const testing::PythonAgent& agent, std::vector<std::string> sources) {
  return InspectorSession{std::move(sources), {Transport::TcpNdjson{agent.port()}},
                          Json{{"processIdentifier", agent.pid()}, {"bundleName", "Fixture"}}, agent.pid()};
}

// Turns the callback into a blocking call: the promise lives in this frame, and get() holds the
// frame until the callback has set it. A failure is recorded and gives a null Json, so the
// caller's lookups yield nulls that fail its checks.
Json hierarchy_from(const AppState& state, const InspectorSession& session, bool uikit) {
  std::promise<error::Result<Json, std::string>> answer;
  run_in_app_inspector_hierarchy(state.inspectors, session, 5, uikit, false, false,
                                 [&](error::Result<Json, std::string> r) { answer.set_value(std::move(r)); });
  auto result = answer.get_future().get();
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? *result : Json();
}

TEST(InAppHierarchyFromAnAgent, FrameworkTreesPassThroughAndUikitTreesAreNormalized) {
  api::routes::testing::FakeAccessibility fake;
  testing::PythonAgent agent("KELMORA-HIERARCHY", {"--framework", "react-native"});
  const auto session = port_session(agent, {"react-native", "in-app-inspector"});
  auto rn = hierarchy_from(fake.state, session, false);
  EXPECT_EQ(rn["source"], "react-native");
  EXPECT_EQ(rn["roots"][0]["type"], "RCTView");
  EXPECT_EQ(rn["inspector"]["transport"], "tcp+ndjson");
  EXPECT_EQ(rn["inspector"]["port"], agent.port());
  EXPECT_EQ(rn["inspector"]["displayScale"], 3);  // the answer's, over the info's
  EXPECT_EQ(rn["inspector"]["bundleName"], "Fixture");
  // The agent and session are the same as in the first query; only the uikit flag differs, and
  // with it the nodes come back normalized, carrying the session's pid.
  auto uikit = hierarchy_from(fake.state, session, true);
  EXPECT_EQ(uikit["source"], "in-app-inspector");
  EXPECT_EQ(uikit["roots"][0]["type"], "UIWindow");
  EXPECT_EQ(uikit["roots"][0]["inspectorId"], "w1");
  EXPECT_EQ(uikit["roots"][0]["pid"], agent.pid());
  EXPECT_EQ(uikit["roots"][0]["children"][0]["AXLabel"], "Hello");
  EXPECT_EQ(uikit["roots"][0]["children"][0]["enabled"], true);
}

class InAppTreeTest : public ::testing::Test {
 protected:
  InAppTreeTest() {
    // The native answer unless a test replaces it. A result whose source is native-ax therefore
    // came from the fake and not from an agent.
    fake.otherwise = {.result = kelmora::json::parse_nlohmann(R"({"source":"native-ax","roots":[{"type":"Application","pid":7}]})")};
  }
  // Blocks in answer.get() until the callback has run. The result holds a pointer to the tree,
  // hence the double dereference, which copies the tree for the caller.
  Json tree(std::string source, bool interactive = false) {
    api::routes::testing::TreeAnswer answer;
    cached_accessibility_tree_value(fake.state, {.udid = "UDID", .source = source, .interactive_only = interactive},
                                    answer.callback());
    auto& result = answer.get();
    EXPECT_TRUE(result.ok());
    return result.ok() ? **result : Json();
  }
  api::routes::testing::FakeAccessibility fake;
};

TEST_F(InAppTreeTest, AnAgentsHierarchyWithItsSourcesAndTheFrameworkReason) {
  testing::PythonAgent agent("KELMORA-TREE", {"--framework", "react-native"});
  fake.set_inspector_session(port_session(agent, {"react-native", "in-app-inspector"}));
  auto rn = tree("react-native");
  EXPECT_EQ(rn["source"], "react-native");
  // The session lists in-app-inspector as well, but a framework tree names only its own source and
  // native-ax. The in-app-inspector request below lists all three.
  EXPECT_EQ(rn["availableSources"], Json::array({"react-native", "native-ax"}));
  EXPECT_FALSE(rn.contains("fallbackReason"));
  EXPECT_EQ(rn["inspector"]["transport"], "tcp+ndjson");
  // This agent publishes react-native only, so a request for flutter gets that tree with the
  // reason attached.
  auto flutter = tree("flutter");
  EXPECT_EQ(flutter["source"], "react-native");
  EXPECT_EQ(flutter["fallbackReason"], "Flutter hierarchy is not published by the app.");
  auto uikit = tree("in-app-inspector");
  EXPECT_EQ(uikit["source"], "in-app-inspector");
  EXPECT_EQ(uikit["availableSources"], Json::array({"react-native", "in-app-inspector", "native-ax"}));
  EXPECT_TRUE(fake.calls().empty());  // no native read was needed
}

TEST_F(InAppTreeTest, AFailingAgentFallsBackToTheNativeTreeWithTheSessionsSources) {
  testing::PythonAgent agent("KELMORA-TREE-ERROR", {"--framework", "react-native", "--behaviour", "error"});
  fake.set_inspector_session(port_session(agent, {"react-native", "in-app-inspector"}));
  // After the agent's error both requests get the native tree. The agent's sources stay listed
  // although it failed, and its error is not reported as a fallbackReason.
  for (auto source : {"auto", "uikit"}) {
    auto native = tree(source);
    EXPECT_EQ(native["source"], "native-ax") << source;
    EXPECT_EQ(native["availableSources"], Json::array({"react-native", "in-app-inspector", "native-ax"})) << source;
    EXPECT_FALSE(native.contains("fallbackReason")) << source;
  }
  EXPECT_EQ(fake.calls().size(), 2u);
  // A native failure after it gives the empty snapshot with the native reason.
  fake.otherwise = {.result = error::AppError::native("No application accessibility root returned for simulator UDID")};
  // Agent and native read both fail here, yet tree() still expects an ok result: the failure
  // travels as empty roots and a reason.
  auto empty = tree("react-native");
  EXPECT_EQ(empty["roots"], Json::array());
  EXPECT_EQ(empty["fallbackReason"], "No application accessibility root returned for simulator UDID");
  EXPECT_EQ(empty["availableSources"], Json::array({"react-native", "in-app-inspector", "native-ax"}));
}

TEST_F(InAppTreeTest, TheNativePathListsTheSessionsSources) {
  // The sources are given in reverse to show that the order of the result is fixed and not copied
  // from the session. No agent is started for this port.
  fake.set_inspector_session(InspectorSession{{"in-app-inspector", "react-native"}, {Transport::TcpNdjson{1}}, {}, 9});
  auto native = tree("native-ax");
  EXPECT_EQ(native["availableSources"], Json::array({"react-native", "in-app-inspector", "native-ax"}));
  // Even a native-ax request looks up the session, once, because the list of sources depends on
  // it.
  EXPECT_EQ(fake.discoveries(), 1u);
}

}  // namespace
}  // namespace kelmora::inspector_client
