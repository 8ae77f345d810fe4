/*
 * Sends protocol methods by name to the handler, with a fake agent in the app's place, and
 * compares the answers and events that come back. Some methods have fixed answers and do not reach
 * the agent; the DOM methods fetch the view tree again before they answer; evaluating a script
 * looks up the root view and then runs the script there. One state is passed through all the calls
 * of a test, so the enabled flag and the nodes of the last refresh carry over from call to call.
 */
#include "devtools/cdp_methods.hpp"

#include <gtest/gtest.h>

#include "devtools/runtime_values.hpp"
#include "fake_agent.hpp"
#include "text/json.hpp"

namespace kelmora::devtools {
namespace {

using Json = nlohmann::json;
using testing::FakeAgent;
using testing::sample_hierarchy;

const ChromeDevToolsTargetRuntime kRuntime{"kmi-77", "Profile", "app://com.example.profile", 77};

// Holds either the answer or the error text of one call. With the error prefix in result(), an
// unexpected failure shows its reason in the comparison with the expected JSON.
struct Outcome {
  std::optional<CdpAnswer> answer;
  std::string error;
  std::string result() const { return answer ? kelmora::json::dump(answer->result) : "error: " + error; }
};

// Turns the callback style of the handler into a return value. That works only because the
// callback runs before handle_cdp_method returns: it writes to a local by reference, and a later
// call would find that local gone.
Outcome call(CdpState& state, FakeAgent& agent, const std::string& method, Json params = nullptr) {
  // Empty until the callback has run, which tells a handler that did not answer apart from one
  // that answered with an error.
  std::optional<Outcome> out;
  handle_cdp_method(state, kRuntime, agent.query(), method, std::move(params),
                    [&](error::Result<CdpAnswer, std::string> r) {
                      out.emplace();
                      if (r.ok())
                        out->answer = std::move(r).value();
                      else
                        out->error = r.error();
                    });
  EXPECT_TRUE(out.has_value()) << method;
  return out.value_or(Outcome{});
}

class CdpMethods : public ::testing::Test {
 protected:
  // The default reply for the tree; a test replaces it with a further answer() or fail() for the
  // same method.
  void SetUp() override { agent.answer("View.getHierarchy", sample_hierarchy()); }
  Outcome call(const std::string& method, Json params = nullptr) {
    // The namespace has to be spelled out, since the member of the same name hides the free
    // function here.
    return devtools::call(state, agent, method, std::move(params));
  }
  //! The node ids of a rendered tree, in pre-order.
  static std::vector<std::uint64_t> ids(const Json& node) {
    std::vector<std::uint64_t> out{node["nodeId"].get<std::uint64_t>()};
    if (node.contains("children"))
      for (const auto& child : node["children"]) {
        auto below = ids(child);
        out.insert(out.end(), below.begin(), below.end());
      }
    return out;
  }

  FakeAgent agent;
  // Lives as long as one test, because the framework builds a new fixture for each; nodes and
  // flags do not leak between tests.
  CdpState state;
};

TEST_F(CdpMethods, FixedAnswers) {
  // Names are matched exactly: "runtime.enable" in lower case and "Browser.getVersion " with a
  // trailing blank fall through to the empty answer, as the empty name does.
  const std::pair<const char*, const char*> cases[] = {
      {"Browser.getVersion",
       R"({"jsVersion":"0","product":"KelMora","protocolVersion":"1.3","revision":"kelmora","userAgent":"KelMora Chrome DevTools Adapter"})"},
      {"Schema.getDomains",
       R"({"domains":[{"name":"Runtime","version":"1.3"},{"name":"DOM","version":"1.3"},{"name":"Page","version":"1.3"},{"name":"CSS","version":"1.3"},{"name":"Log","version":"1.3"},{"name":"Target","version":"1.3"}]})"},
      {"Target.getTargets",
       R"({"targetInfos":[{"attached":true,"browserContextId":"kelmora","canAccessOpener":false,"targetId":"kmi-77","title":"Profile","type":"page","url":"app://com.example.profile"}]})"},
      {"Page.getNavigationHistory",
       R"({"currentIndex":0,"entries":[{"id":1,"title":"Profile","transitionType":"typed","url":"app://com.example.profile","userTypedURL":"app://com.example.profile"}]})"},
      {"Page.getResourceContent", R"({"base64Encoded":false,"content":""})"},
      {"Runtime.callFunctionOn", R"({"result":{"subtype":"null","type":"object","value":null}})"},
      {"Runtime.awaitPromise", R"({"result":{"subtype":"null","type":"object","value":null}})"},
      {"Runtime.getIsolateId", R"({"id":"kelmora"})"},
      {"Debugger.getScriptSource", R"({"scriptSource":""})"},
      {"DOM.querySelector", R"({"nodeId":0})"},
      {"DOM.querySelectorAll", R"({"nodeIds":[]})"},
      {"CSS.getMatchedStylesForNode",
       R"({"cssKeyframesRules":[],"inherited":[],"matchedCSSRules":[],"pseudoElements":[]})"},
      {"CSS.getComputedStyleForNode", R"({"computedStyle":[]})"},
      {"CSS.getPlatformFontsForNode", R"({"fonts":[]})"},
      {"DOM.pushNodesByBackendIdsToFrontend", R"({"nodeIds":[]})"},
      // Acknowledged, and anything the table does not know.
      {"Overlay.highlightNode", "{}"},
      {"Target.setAutoAttach", "{}"},
      {"DOM.enable", "{}"},
      {"Network.setCacheDisabled", "{}"},
      {"runtime.enable", "{}"},
      {"Browser.getVersion ", "{}"},
      {"", "{}"},
  };
  for (const auto& [method, expected] : cases) {
    // Passing a node id shows that the fixed answers ignore it: DOM.querySelector still gives node
    // 0.
    auto out = call(method, {{"nodeId", 3}});
    EXPECT_EQ(out.result(), expected) << method;
    if (out.answer) {
      EXPECT_TRUE(out.answer->events.empty()) << method;
    }
  }
  EXPECT_TRUE(agent.calls.empty());
  // The lower-case "runtime.enable" above was acknowledged without enabling anything.
  EXPECT_FALSE(state.runtime_enabled);

  const auto tree = call("Page.getFrameTree").result();
  EXPECT_EQ(tree, call("Page.getResourceTree").result());
  // The frame of the tree and the one named by the execution context must carry the same id, or a
  // client could not tell which frame the context belongs to.
  EXPECT_EQ(kelmora::json::parse_nlohmann(tree)["frameTree"]["frame"]["id"], execution_context(kRuntime)["auxData"]["frameId"]);
  EXPECT_EQ(kelmora::json::parse_nlohmann(tree)["frameTree"]["resources"], Json::array());
}

TEST_F(CdpMethods, RuntimeEnableAnnouncesTheContextOncePerState) {
  auto first = call("Runtime.enable");
  ASSERT_TRUE(first.answer);
  EXPECT_EQ(first.result(), "{}");
  ASSERT_EQ(first.answer->events.size(), 1u);
  // Compared as text, which is stricter than comparing the values: the JSON library holds 1 and
  // 1.0 to be equal, but they print differently.
  EXPECT_EQ(kelmora::json::dump(first.answer->events[0]),
            kelmora::json::dump(Json({{"method", "Runtime.executionContextCreated"},
                                      {"params", {{"context", execution_context(kRuntime)}}}})));
  auto second = call("Runtime.enable");
  EXPECT_EQ(second.result(), "{}");
  EXPECT_TRUE(second.answer->events.empty());

  // What has been announced is remembered in the state and not per process, so a new state gets
  // the event again.
  CdpState fresh;
  EXPECT_EQ(devtools::call(fresh, agent, "Runtime.enable").answer->events.size(), 1u);
}

TEST_F(CdpMethods, DomMethodsRefreshFirst) {
  auto document = call("DOM.getDocument");
  ASSERT_TRUE(document.answer);
  EXPECT_EQ(agent.calls.size(), 1u);
  // Depth 2 by default: the roots, their children and grandchildren (the document hands its
  // own depth to the roots).
  const std::vector<std::uint64_t> two{1, 2, 3, 4, 6, 7}, all{1, 2, 3, 4, 5, 6, 7};
  // The sample tree is 1 over 2 and 7, 2 over 3 and 6, 3 over 4, and 4 over 5. A depth of 2
  // counted from the roots ends at 4, so just 5 is missing.
  EXPECT_EQ(ids(document.answer->result["root"]), two);

  // Any negative depth means the whole tree. A fraction, a string or a number too large for a
  // signed 64-bit integer counts as not given and falls back to 2. Depth 0 still lists the roots,
  // as they belong to the document.
  const std::pair<Json, std::vector<std::uint64_t>> depths[] = {
      {{{"depth", -5}}, all},      {{{"depth", -1}}, all},
      {{{"depth", 3}}, all},       {{{"depth", 1.5}}, two},
      {{{"depth", "3"}}, two},     {{{"depth", 18446744073709551615u}}, two},
      {{{"depth", 0}}, {1, 2, 7}}, {{{"depth", 1}}, {1, 2, 3, 6, 7}},
  };
  for (const auto& [params, expected] : depths)
    EXPECT_EQ(ids(call("DOM.getDocument", params).answer->result["root"]), expected) << kelmora::json::dump(params);

  // Gives the ids in list order. The fallback differs from DOM.getDocument: with no depth, or an
  // unusable one such as 1.5, the flattened list holds the whole tree.
  auto flat = [&](Json params) {
    std::vector<std::uint64_t> out;
    const auto answer = call("DOM.getFlattenedDocument", std::move(params));
    for (const auto& node : answer.answer->result["nodes"]) out.push_back(node["nodeId"].get<std::uint64_t>());
    return out;
  };
  EXPECT_EQ(flat({{"depth", -5}}), all);
  EXPECT_EQ(flat({{"depth", 1.5}}), all);
  EXPECT_EQ(flat(nullptr), all);
  EXPECT_EQ(flat({{"depth", 0}}), (std::vector<std::uint64_t>{1, 2, 7}));
  EXPECT_EQ(flat({{"depth", 1}}), (std::vector<std::uint64_t>{1, 2, 3, 6, 7}));
}

TEST_F(CdpMethods, NodeMethods) {
  // Without a node id the document is meant. The nodes travel in an event and the answer itself
  // stays empty, so both have to be checked.
  auto children = call("DOM.requestChildNodes");
  ASSERT_TRUE(children.answer);
  EXPECT_EQ(children.result(), "{}");
  ASSERT_EQ(children.answer->events.size(), 1u);
  const Json& event = children.answer->events[0];
  EXPECT_EQ(event["method"], "DOM.setChildNodes");
  EXPECT_EQ(event["params"]["parentId"], 1);
  ASSERT_EQ(event["params"]["nodes"].size(), 2u);
  EXPECT_EQ(event["params"]["nodes"][0]["children"].size(), 2u);  // depth 1
  EXPECT_FALSE(event["params"]["nodes"][0]["children"][0].contains("children"));

  auto of_stack = call("DOM.requestChildNodes", {{"nodeId", 3}}).answer->events[0]["params"];
  EXPECT_EQ(of_stack["parentId"], 3);
  EXPECT_EQ(of_stack["nodes"][0]["nodeId"], 4);
  // Ids that are not non-negative integers name the document.
  EXPECT_EQ(call("DOM.requestChildNodes", {{"nodeId", -3}}).answer->events[0]["params"]["parentId"], 1);
  // 3.0 is a floating-point value in JSON terms and is not taken as id 3, although the two are
  // numerically equal.
  EXPECT_EQ(call("DOM.requestChildNodes", {{"nodeId", 3.0}}).answer->events[0]["params"]["parentId"], 1);

  // Depth 0 for the document and depth 1 for a view both show one level below the node, because
  // the document hands its depth on undiminished. Each refresh numbers the unchanged hierarchy
  // alike, so the state's own tree can serve as the expected value.
  EXPECT_EQ(call("DOM.describeNode").answer->result["node"], state.dom.document_node(0));
  EXPECT_EQ(call("DOM.describeNode", {{"nodeId", 2}}).answer->result["node"], state.dom.node_value(2, 1));
  EXPECT_EQ(call("DOM.resolveNode", {{"nodeId", 6}}).answer->result["object"]["description"], "Button \"Submit\"");
  EXPECT_EQ(call("DOM.getBoxModel", {{"nodeId", 6}}).answer->result["model"]["width"], 100.0);
  // An id that is not in the tree gets a box of zeros, not an error.
  EXPECT_EQ(call("DOM.getBoxModel", {{"nodeId", 99}}).answer->result["model"]["width"], 0.0);

  // Entries that are not non-negative integers are dropped and the rest keep their order; a value
  // that is not an array gives an empty list.
  EXPECT_EQ(call("DOM.pushNodesByBackendIdsToFrontend", kelmora::json::parse_nlohmann(R"({"backendNodeIds":[3,"x",-1,4.5,5]})")).result(),
            R"({"nodeIds":[3,5]})");
  EXPECT_EQ(call("DOM.pushNodesByBackendIdsToFrontend", {{"backendNodeIds", 3}}).result(), R"({"nodeIds":[]})");

  // Runtime.getProperties reads what the last refresh left.
  const auto properties = call("Runtime.getProperties", {{"objectId", "node:6"}}).answer->result["result"];
  ASSERT_FALSE(properties.empty());
  EXPECT_EQ(properties[0]["name"], "AXLabel");
}

TEST_F(CdpMethods, AFailedRefreshFailsOnlyTheDomMethods) {
  // Fills the state while the agent still answers, so there is an older tree to fall back on
  // below.
  ASSERT_TRUE(call("DOM.getDocument").answer);
  agent.fail("View.getHierarchy", "Timed out waiting for TesselWeaver inspector method View.getHierarchy.");
  for (const char* method : {"DOM.getDocument", "DOM.getFlattenedDocument", "DOM.requestChildNodes", "DOM.describeNode",
                             "DOM.resolveNode", "DOM.getBoxModel"}) {
    auto out = call(method, {{"nodeId", 2}});
    EXPECT_FALSE(out.answer) << method;
    // The agent's text arrives unchanged as the error of the method.
    EXPECT_EQ(out.error, "Timed out waiting for TesselWeaver inspector method View.getHierarchy.") << method;
  }
  EXPECT_EQ(call("DOM.querySelector").result(), R"({"nodeId":0})");
  // Answered from the tree of the first call, which the failed refreshes did not clear.
  EXPECT_EQ(call("Runtime.getProperties", {{"objectId", "node:2"}}).answer->result["result"].size(), 3u);
  EXPECT_EQ(call("Browser.getVersion").answer->result["product"], "KelMora");
}

TEST_F(CdpMethods, RuntimeEvaluate) {
  auto evaluate = [&](Json params) {
    // Clearing first makes the counts below those of a single evaluation.
    agent.calls.clear();
    return call("Runtime.evaluate", std::move(params)).result();
  };
  const std::string null_result = R"({"result":{"subtype":"null","type":"object","value":null}})";
  // Blank, missing and non-string expressions, and absent parameters, give null before the agent
  // is asked.
  for (const Json& params : {Json{{"expression", " \t "}}, Json::object(), Json{{"expression", 5}}, Json(nullptr)}) {
    EXPECT_EQ(evaluate(params), null_result) << kelmora::json::dump(params);
    EXPECT_TRUE(agent.calls.empty());
  }

  // The "result" member is taken out of the reply and "other" is dropped; the reply further down
  // has no such member and is wrapped whole.
  agent.answer("View.evaluateScript", Json{{"result", 42}, {"other", 1}});
  EXPECT_EQ(evaluate({{"expression", "  1 + 1\n"}}), R"({"result":{"description":"42","type":"number","value":42}})");
  ASSERT_EQ(agent.calls.size(), 2u);
  // Depth 0 is enough here, since just the id of the root is needed to address the script.
  EXPECT_EQ(kelmora::json::dump(agent.calls[0].second), R"({"includeHidden":true,"maxDepth":0})");
  EXPECT_EQ(agent.calls[1].first, "View.evaluateScript");
  // The script goes to the first root, r1, with its outer blanks and line feed trimmed.
  EXPECT_EQ(kelmora::json::dump(agent.calls[1].second), R"({"id":"r1","script":"1 + 1"})");

  agent.answer("View.evaluateScript", Json{{"echo", "x"}});
  EXPECT_EQ(evaluate({{"expression", "x"}}), kelmora::json::dump(Json({{"result", remote_object(Json{{"echo", "x"}})}})));

  // A script that throws is still a successful answer; the failure is described inside the result.
  agent.fail("View.evaluateScript", "ReferenceError: x");
  EXPECT_EQ(evaluate({{"expression", "x"}}), kelmora::json::dump(exception_result("ReferenceError: x")));

  agent.answer("View.getHierarchy", Json{{"roots", Json::array()}});
  EXPECT_EQ(evaluate({{"expression", "x"}}), kelmora::json::dump(exception_result("No inspectable root view is available.")));
  // With no root there is nothing to run the script in, so the second call is not made.
  EXPECT_EQ(agent.calls.size(), 1u);

  // The DOM methods fail as a whole when the tree cannot be fetched, while an evaluation reports
  // the same trouble as an exception in its result.
  agent.fail("View.getHierarchy", "Inspector connection closed before method View.getHierarchy returned a response.");
  EXPECT_EQ(
      evaluate({{"expression", "x"}}),
      kelmora::json::dump(exception_result("Inspector connection closed before method View.getHierarchy returned a response.")));
}

}  // namespace
}  // namespace kelmora::devtools
