/*
 * Builds the JSON records of an emulated page from plain values, cached nodes and the runtime
 * record. `runtime_get_properties` combines the helpers: it parses the object id, looks the node
 * up in the cache and wraps each member with `remote_object`. The execution context and the frame
 * carry the same frame id, which ties one to the other.
 */
#include "devtools/runtime_values.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "devtools/json_members.hpp"
#include "text/decimal.hpp"

namespace kelmora::devtools {

namespace {

using Json = nlohmann::json;

// Used by both `execution_context` and `frame`. The two must agree, or a front end cannot match
// the context to its frame.
constexpr std::string_view kFrameId = "kelmora-frame";

// nlohmann turns a braced list into an object when each element is a pair that starts with a
// string, and into an array otherwise. The nested lists in these functions rely on that.
Json empty_properties() {
  return {{"internalProperties", Json::array()}, {"privateProperties", Json::array()}, {"result", Json::array()}};
}

//! The node id of an object id "node:{decimal}".
std::optional<std::uint64_t> node_object_id(const Json& params) {
  const Json* found = json_member(params, "objectId");
  if (!found || !found->is_string()) return std::nullopt;
  std::string_view id = found->get_ref<const std::string&>();
  constexpr std::string_view kPrefix = "node:";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  // "node:42" gives 42. Whatever the parser refuses after the prefix gives none, which the caller
  // answers with empty lists.
  const auto number = text::parse_decimal<std::uint64_t>(id.substr(kPrefix.size()));
  if (!number.ok()) return std::nullopt;
  return number.value;
}

}  // namespace

Json remote_object(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {{"subtype", "null"}, {"type", "object"}, {"value", nullptr}};
    case Json::value_t::boolean:
      return {{"type", "boolean"}, {"value", value}};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // The description is the number's JSON text, so 1.5 is sent with the description "1.5".
      return {{"description", value.dump()}, {"type", "number"}, {"value", value}};
    case Json::value_t::string:
      return {{"description", value}, {"type", "string"}, {"value", value}};
    default:
      break;
  }
  // Arrays and objects are described by their compact JSON text. If writing it throws, the
  // description stays empty and the value is still returned.
  std::string description;
  try {
    description = value.dump();
  } catch (const Json::exception&) {
    // Strings that are not UTF-8 cannot be written.
  }
  return {{"description", std::move(description)}, {"type", "object"}, {"value", value}};
}

Json runtime_get_properties(const DomCache& dom, const Json& params) {
  Json answer = empty_properties();
  const auto id = node_object_id(params);
  if (!id) return answer;
  auto node = dom.nodes.find(*id);
  // An unknown node, or one whose record is not an object, is answered like an unusable id and not
  // as an error.
  if (node == dom.nodes.end() || !node->second.raw.is_object()) return answer;
  for (const auto& [key, value] : node->second.raw.items()) {
    if (key == "children") continue;
    answer["result"].push_back({{"configurable", true},
                                {"enumerable", true},
                                {"name", key},
                                {"value", remote_object(value)},
                                {"writable", false}});
  }
  return answer;
}

// The failure shows in `exceptionDetails`; `result` is still present and describes `undefined`.
Json exception_result(std::string_view message) {
  return {{"exceptionDetails",
           {{"exception", {{"description", message}, {"type", "string"}, {"value", message}}}, {"text", message}}},
          {"result", {{"description", "undefined"}, {"type", "undefined"}}}};
}

// The context id is the constant 1, as the page has a single context. `uniqueId` varies with the
// process: 512 gives "kelmora-512".
Json execution_context(const ChromeDevToolsTargetRuntime& runtime) {
  return {{"auxData", {{"frameId", kFrameId}, {"isDefault", true}, {"type", "default"}}},
          {"id", 1},
          {"name", runtime.title},
          {"origin", runtime.url},
          {"uniqueId", fmt::format("kelmora-{}", runtime.process_identifier)}};
}

Json frame(const ChromeDevToolsTargetRuntime& runtime) {
  return {{"domainAndRegistry", ""},
          {"id", kFrameId},
          {"loaderId", "kelmora-loader"},
          {"mimeType", "text/html"},
          {"securityOrigin", runtime.url},
          {"title", runtime.title},
          {"url", runtime.url}};
}

Json target_info(const ChromeDevToolsTargetRuntime& runtime) {
  return {{"attached", true},       {"browserContextId", "kelmora"}, {"canAccessOpener", false},
          {"targetId", runtime.id}, {"title", runtime.title},        {"type", "page"},
          {"url", runtime.url}};
}

std::optional<std::string> first_inspector_id(const Json& hierarchy) {
  const Json* roots = json_member(hierarchy, "roots");
  if (!roots || !roots->is_array() || roots->empty()) return std::nullopt;
  const Json* candidate = json_member(roots->front(), "inspectorId");
  // "id" is tried only when "inspectorId" is absent. For {"inspectorId": 7, "id": "a"} the
  // candidate is 7, which is no string, so the result is none.
  if (!candidate) candidate = json_member(roots->front(), "id");
  if (!candidate || !candidate->is_string()) return std::nullopt;
  return candidate->get<std::string>();
}

}  // namespace kelmora::devtools
