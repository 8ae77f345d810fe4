/*
 * Turns one DevTools protocol request into one result plus any events it causes, delivered through
 * a callback. A request is tried against two tables, first the answers built from the runtime
 * description alone, then the DOM answers that need a new view hierarchy, and after that against a
 * short list of special cases. DOM answers wait for the cache to be rebuilt through the agent and
 * then read it synchronously. Runtime.evaluate asks the agent twice, for a root view and then for
 * the script's value. The socket's state carries the cache and the record of an announced
 * execution context from one request to the next.
 */
#include "devtools/cdp_methods.hpp"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "devtools/json_members.hpp"
#include "devtools/runtime_values.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

using Json = nlohmann::json;
using Runtime = ChromeDevToolsTargetRuntime;

// Levels counted below the roots, not below the document: 2 gives the roots, their children and
// their grandchildren.
constexpr std::int64_t kDefaultDocumentDepth = 2;
constexpr std::int64_t kWholeTree = -1;

// Without a usable "nodeId" the request is taken to mean the document, so a DOM method called with
// empty parameters still gets an answer.
std::uint64_t node_id_param(const Json& params) {
  return json_non_negative_integer(json_member(params, "nodeId")).value_or(kDocumentNodeId);
}

//! DOM.getDocument: the integer "depth" (negative for all of it), else 2.
std::int64_t document_depth(const Json& params) {
  const auto depth = json_signed_integer(json_member(params, "depth"));
  if (!depth) return kDefaultDocumentDepth;
  // Every negative depth becomes -1: a request for -5 renders the same tree as -1.
  return *depth < 0 ? kWholeTree : *depth;
}

//! DOM.getFlattenedDocument: a non-negative integer "depth", else the whole tree.
std::int64_t flattened_depth(const Json& params) {
  // Unlike document_depth, a missing depth means the whole tree here, while 0 is kept and yields
  // the document entry and the roots.
  const auto depth = json_signed_integer(json_member(params, "depth"));
  return depth && *depth >= 0 ? *depth : kWholeTree;
}

Json array_of(std::vector<Json> items) {
  // Starting from an explicit array matters for an empty vector: the client gets [] where a
  // default-constructed value would be null.
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

Json null_result() { return {{"result", remote_object(nullptr)}}; }

// ---- the table -----------------------------------------------------------------------------
// Methods not listed here (the enable and disable calls of every domain, Overlay highlights,
// Target.setAutoAttach, …) and names the table does not know get an empty object.

using FixedAnswer = Json (*)(const Runtime&);

// Built once, on the first call. The keys are string literals, so the views stay valid for the
// life of the program, and a lambda without captures converts to the plain function pointer stored
// here.
const std::unordered_map<std::string_view, FixedAnswer>& fixed_answers() {
  static const std::unordered_map<std::string_view, FixedAnswer> table = {
      {"Browser.getVersion",
       [](const Runtime&) -> Json {
         return {{"jsVersion", "0"},
                 {"product", "KelMora"},
                 {"protocolVersion", "1.3"},
                 {"revision", "kelmora"},
                 {"userAgent", "KelMora Chrome DevTools Adapter"}};
       }},
      {"Schema.getDomains",
       [](const Runtime&) -> Json {
         Json domains = Json::array();
         for (auto name : {"Runtime", "DOM", "Page", "CSS", "Log", "Target"})
           domains.push_back({{"name", name}, {"version", "1.3"}});
         return {{"domains", std::move(domains)}};
       }},
      {"Target.getTargets",
       [](const Runtime& r) -> Json {
         return {{"targetInfos", Json::array({target_info(r)})}};
       }},
      {"Page.getFrameTree",
       [](const Runtime& r) -> Json {
         return {{"frameTree", {{"frame", frame(r)}, {"resources", Json::array()}}}};
       }},
      {"Page.getResourceTree",
       [](const Runtime& r) -> Json {
         return {{"frameTree", {{"frame", frame(r)}, {"resources", Json::array()}}}};
       }},
      {"Page.getNavigationHistory",
       [](const Runtime& r) -> Json {
         // The history has the current page as its one entry, which is why the index is 0. The
         // extra brace level keeps that entry an object inside the array.
         return {{"currentIndex", 0},
                 {"entries", Json::array({{{"id", 1},
                                           {"title", r.title},
                                           {"transitionType", "typed"},
                                           {"url", r.url},
                                           {"userTypedURL", r.url}}})}};
       }},
      {"Page.getResourceContent",
       [](const Runtime&) -> Json {
         return {{"base64Encoded", false}, {"content", ""}};
       }},
      {"Runtime.callFunctionOn", [](const Runtime&) { return null_result(); }},
      {"Runtime.awaitPromise", [](const Runtime&) { return null_result(); }},
      {"Runtime.getIsolateId",
       [](const Runtime&) -> Json {
         return {{"id", "kelmora"}};
       }},
      {"Debugger.getScriptSource",
       [](const Runtime&) -> Json {
         return {{"scriptSource", ""}};
       }},
      {"DOM.querySelector",
       [](const Runtime&) -> Json {
         return {{"nodeId", 0}};
       }},
      {"DOM.querySelectorAll",
       [](const Runtime&) -> Json {
         return {{"nodeIds", Json::array()}};
       }},
      {"CSS.getMatchedStylesForNode",
       [](const Runtime&) -> Json {
         return {{"cssKeyframesRules", Json::array()},
                 {"inherited", Json::array()},
                 {"matchedCSSRules", Json::array()},
                 {"pseudoElements", Json::array()}};
       }},
      {"CSS.getComputedStyleForNode",
       [](const Runtime&) -> Json {
         return {{"computedStyle", Json::array()}};
       }},
      {"CSS.getPlatformFontsForNode",
       [](const Runtime&) -> Json {
         return {{"fonts", Json::array()}};
       }},
  };
  return table;
}

//! The DOM methods that read nodes: each answers from a freshly refreshed cache.
using RefreshedAnswer = CdpAnswer (*)(const DomCache&, const Json& params);

// The functions take the cache as const: refresh has done the rebuilding before one of them runs,
// so an answer only renders and cannot disturb the ids it reports.
const std::unordered_map<std::string_view, RefreshedAnswer>& refreshed_answers() {
  static const std::unordered_map<std::string_view, RefreshedAnswer> table = {
      {"DOM.getDocument",
       [](const DomCache& dom, const Json& p) {
         return CdpAnswer{{{"root", dom.document_node(document_depth(p))}}, {}};
       }},
      {"DOM.getFlattenedDocument",
       [](const DomCache& dom, const Json& p) {
         return CdpAnswer{{{"nodes", array_of(dom.flattened_nodes(flattened_depth(p)))}}, {}};
       }},
      {"DOM.requestChildNodes",
       [](const DomCache& dom, const Json& p) {
         // The nodes travel in the DOM.setChildNodes event and the result itself stays empty.
         // Depth 1 applies to each listed child, so the client receives the children of the
         // requested node together with their own children.
         const auto id = node_id_param(p);
         Json event = {{"method", "DOM.setChildNodes"},
                       {"params", {{"nodes", array_of(dom.children_for_node(id, 1))}, {"parentId", id}}}};
         return CdpAnswer{Json::object(), {std::move(event)}};
       }},
      {"DOM.describeNode",
       [](const DomCache& dom, const Json& p) {
         const auto id = node_id_param(p);
         // The document is not stored among the cache's nodes, so node_value would return the
         // "UNKNOWN" placeholder for id 1. It has to be rendered by document_node instead.
         return CdpAnswer{{{"node", id == kDocumentNodeId ? dom.document_node(0) : dom.node_value(id, 1)}}, {}};
       }},
      {"DOM.resolveNode",
       [](const DomCache& dom, const Json& p) {
         return CdpAnswer{{{"object", dom.remote_node_object(node_id_param(p))}}, {}};
       }},
      {"DOM.getBoxModel",
       [](const DomCache& dom, const Json& p) {
         return CdpAnswer{{{"model", dom.box_model(node_id_param(p))}}, {}};
       }},
  };
  return table;
}

// A view's backend id equals its node id, so translating means echoing the numbers without looking
// them up in the cache. Entries that are not non-negative integers are skipped, which can make the
// answer shorter than the request: [2, "x", 5] gives [2, 5].
Json pushed_node_ids(const Json& params) {
  Json ids = Json::array();
  const Json* backend = json_member(params, "backendNodeIds");
  if (backend && backend->is_array())
    for (const auto& id : *backend)
      if (auto value = json_non_negative_integer(&id)) ids.push_back(*value);
  return {{"nodeIds", std::move(ids)}};
}

}  // namespace

// Each path hands exactly one answer to `done`. The table, enable, properties and fallback paths
// call it before returning, while the refresh and evaluate paths pass it on to a callback. A new
// method that needs current views belongs in refreshed_answers; one that needs only the runtime
// belongs in fixed_answers.
void handle_cdp_method(CdpState& state, const Runtime& runtime, std::shared_ptr<const InspectorQuery> agent,
                       const std::string& method, Json params, CdpDone done) {
  if (auto fixed = fixed_answers().find(method); fixed != fixed_answers().end())
    return done(CdpAnswer{fixed->second(runtime), {}});
  if (auto refreshed = refreshed_answers().find(method); refreshed != refreshed_answers().end()) {
    // Copying the function pointer lets the callback do without the table iterator. The cache, by
    // contrast, is captured by reference, which is why the state has to outlive the request.
    auto answer = refreshed->second;
    return state.dom.refresh(std::move(agent), [&dom = state.dom, answer, params = std::move(params),
                                                done = std::move(done)](error::Result<void, std::string> ok) {
      if (!ok.ok()) return done(ok.error());
      done(answer(dom, params));
    });
  }
  if (method == "Runtime.enable") {
    CdpAnswer answer{Json::object(), {}};
    // The context is announced once per socket. A second Runtime.enable gets the same empty result
    // but no event, so the client does not see the same context created twice.
    if (!state.runtime_enabled) {
      state.runtime_enabled = true;
      answer.events.push_back(
          {{"method", "Runtime.executionContextCreated"}, {"params", {{"context", execution_context(runtime)}}}});
    }
    return done(std::move(answer));
  }
  // Evaluation problems arrive inside the result as exception details, so this path does not use
  // the error side of `done`.
  if (method == "Runtime.evaluate") {
    return runtime_evaluate(std::move(agent), std::move(params), [done = std::move(done)](Json result) {
      done(CdpAnswer{std::move(result), {}});
    });
  }
  // Works on the cache as the last refresh left it. Refreshing here would renumber the nodes and
  // could make an id the client already holds point at another view.
  if (method == "Runtime.getProperties") return done(CdpAnswer{runtime_get_properties(state.dom, params), {}});
  if (method == "DOM.pushNodesByBackendIdsToFrontend") return done(CdpAnswer{pushed_node_ids(params), {}});
  done(CdpAnswer{Json::object(), {}});
}

// Two agent calls in sequence: the hierarchy supplies the id of a root view, then the script runs
// on that view. Each callback owns what the next step needs, so nothing here depends on the
// caller's variables after the return.
void runtime_evaluate(std::shared_ptr<const InspectorQuery> agent, Json params, std::function<void(Json)> done) {
  std::string expression;
  if (const Json* given = json_member(params, "expression"); given && given->is_string())
    expression = std::string(text::trim_unicode(given->get_ref<const std::string&>()));
  // A missing, non-string or blank expression evaluates to null without involving the agent.
  if (expression.empty()) return done(null_result());
  // The lambda below takes over `agent`, so a second owner keeps the function object alive while
  // it is being called. Only a root id is wanted, hence a depth of 0.
  auto query = agent;
  (*query)("View.getHierarchy", {{"includeHidden", true}, {"maxDepth", 0}},
           [agent = std::move(agent), expression = std::move(expression),
            done = std::move(done)](error::Result<Json, std::string> hierarchy) mutable {
             if (!hierarchy.ok()) return done(exception_result(hierarchy.error()));
             auto root = first_inspector_id(*hierarchy);
             if (!root) return done(exception_result("No inspectable root view is available."));
             (*agent)("View.evaluateScript", {{"id", std::move(*root)}, {"script", std::move(expression)}},
                      [done = std::move(done)](error::Result<Json, std::string> answer) {
                        if (!answer.ok()) return done(exception_result(answer.error()));
                        const Json& value = *answer;
                        // An object with a "result" member is unwrapped, and other answers are
                        // passed on whole: {"result": 5} and a bare 5 both reach the client as the
                        // number 5.
                        if (value.is_object())
                          if (auto result = value.find("result"); result != value.end())
                            return done({{"result", remote_object(*result)}});
                        done({{"result", remote_object(value)}});
                      });
           });
}

}  // namespace kelmora::devtools
