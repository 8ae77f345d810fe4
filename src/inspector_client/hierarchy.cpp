/*
 * Fetches the view tree from an in-app agent and shapes the answer into one JSON object of
 * metadata, roots and source. The request is built from the caller's options and sent over the
 * session; the callback then passes a good answer to the shaping step, which keeps framework trees
 * as they came and normalizes other roots node by node. Failures reach the caller as error text
 * through the same callback, and nothing is kept between calls.
 */
#include "inspector_client/hierarchy.hpp"

#include <string_view>
#include <utility>

#include "accessibility/inspector_node.hpp"
#include "inspector_client/transport.hpp"

namespace kelmora::inspector_client {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kDefaultHierarchyDepth = 80;

//! `object[key]` when `object` is an object that has it (null included), else none.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object`, so it is usable only while that object lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* found = member(object, key);
  return found ? *found : Json();
}

//! The answer's member, else the info's.
Json answer_then_info(const Json& answer, const Json& info, std::string_view key) {
  // Presence decides, not value: an answer with "displayScale" null yields null even when the info
  // says 3.
  if (const Json* found = member(answer, key)) return *found;
  return member_or_null(info, key);
}

// Sources whose roots are passed on without normalizing; "uikit" is not among them.
bool published_framework(std::string_view source) {
  return source == "flutter" || source == "swiftui" || source == "tesselweaver" || source == "react-native";
}

}  // namespace

Json inspector_metadata(const Json& info, const Json& answer, std::int64_t process_identifier,
                        const InspectorSessionTransport& transport) {
  // Both stay null unless the transport is the matching kind, so at most one gets a value.
  Json port, service_url;
  if (const auto* tcp = std::get_if<InspectorSessionTransport::TcpNdjson>(&transport.value)) port = tcp->port;
  if (const auto* remote = std::get_if<InspectorSessionTransport::RemoteWebSocket>(&transport.value))
    service_url = remote->server_url;
  // Every key is written whatever the agent sent; a missing value shows up as null.
  return Json{
      {"bundleIdentifier", member_or_null(info, "bundleIdentifier")},
      {"bundleName", member_or_null(info, "bundleName")},
      {"coordinateSpace", member_or_null(answer, "coordinateSpace")},
      {"displayScale", answer_then_info(answer, info, "displayScale")},
      {"host", "127.0.0.1"},
      {"port", std::move(port)},
      {"processIdentifier", process_identifier},
      {"protocolVersion", member_or_null(info, "protocolVersion")},
      {"serviceUrl", std::move(service_url)},
      {"sourceRoot", answer_then_info(answer, info, "sourceRoot")},
      {"transport", std::string(transport.label())},
  };
}

Json in_app_hierarchy_params(std::optional<std::size_t> max_depth, bool uikit, bool include_hidden, bool interactive_only) {
  // Only an absent depth becomes 80; an explicit 0 is sent as 0.
  Json params = {{"includeHidden", include_hidden},
                 {"interactiveOnly", interactive_only},
                 {"maxDepth", max_depth.value_or(kDefaultHierarchyDepth)}};
  if (uikit) params["source"] = "uikit";
  return params;
}

error::Result<Json, std::string> in_app_hierarchy_from_answer(const InspectorSession& session, const Json& answer) {
  Json metadata = inspector_metadata(session.info.get(), answer, session.process_identifier, session.transport);
  // The string check must come before `get_ref`, which throws on another type.
  if (const Json* source = member(answer, "source"); source && source->is_string() &&
                                                     published_framework(source->get_ref<const std::string&>())) {
    const Json* roots = member(answer, "roots");
    // Missing roots become an empty list here, not an error.
    return Json{{"inspector", std::move(metadata)}, {"roots", roots ? *roots : Json::array()}, {"source", *source}};
  }
  const Json* roots = member(answer, "roots");
  // An empty array passes and gives a successful result without nodes.
  if (!roots || !roots->is_array()) return std::string("Inspector agent hierarchy response did not include roots.");
  Json nodes = Json::array();
  for (const auto& root : *roots) nodes.push_back(accessibility::normalize_inspector_node(root, session.process_identifier));
  // The source is fixed here: an answer that says "uikit" is still reported as "in-app-inspector".
  return Json{{"inspector", std::move(metadata)}, {"roots", std::move(nodes)}, {"source", "in-app-inspector"}};
}

void run_in_app_inspector_hierarchy(const inspector::InspectorHub& hub, const InspectorSession& session,
                                    std::optional<std::size_t> max_depth, bool uikit, bool include_hidden,
                                    bool interactive_only, InAppHierarchyDone done) {
  // The callback holds its own copy of the session, since the caller's reference may be gone when
  // the answer arrives.
  query_inspector_session(hub, session, "View.getHierarchy",
                          in_app_hierarchy_params(max_depth, uikit, include_hidden, interactive_only),
                          [session, done = std::move(done)](InspectorQueryResult answer) {
                            if (!answer.ok()) return done(std::move(answer).error());
                            done(in_app_hierarchy_from_answer(session, *answer));
                          });
}

}  // namespace kelmora::inspector_client
