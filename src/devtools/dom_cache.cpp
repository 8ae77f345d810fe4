/*
 * Keeps the app's view hierarchy as numbered nodes and renders them as DevTools protocol objects.
 * A refresh takes the agent's tree apart recursively, storing each view under its own id with the
 * ids of its children, and the renderings put subtrees together again by following those ids. The
 * document is not stored but made up on demand from the list of roots. Ids hold only until the
 * next successful refresh, so renderings that belong together must come from the same one. Lookups
 * of unknown ids yield substitutes, not failures.
 */
#include "devtools/dom_cache.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "devtools/json_members.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

using Json = nlohmann::json;

//! The trimmed text of the first of `keys` that is a string with something left once trimmed.
std::optional<std::string> first_text(const Json& node, std::initializer_list<std::string_view> keys) {
  // A blank or non-string value does not end the search: with "title" set to spaces and "text" set
  // to "Save", the result is "Save".
  for (auto key : keys) {
    const Json* value = json_member(node, key);
    if (!value || !value->is_string()) continue;
    const auto trimmed = text::trim_unicode(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

//! The value at the dotted `path` as attribute text: strings, integers and booleans only.
std::optional<std::string> attribute_text(const Json& raw, std::string_view path) {
  // Descends one member per path segment, so "reactNative.testID" first finds "reactNative" and
  // then looks up "testID" inside it. A missing segment ends the walk without a value.
  const Json* at = &raw;
  while (true) {
    const auto dot = path.find('.');
    at = json_member(*at, path.substr(0, dot));
    if (!at) return std::nullopt;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  if (at->is_string()) return at->get<std::string>();
  // Unsigned has to be tested first, because the JSON library also reports unsigned values as
  // integers, and those above the signed 64-bit range would not survive the signed conversion.
  if (at->is_number_unsigned()) return std::to_string(at->get<std::uint64_t>());
  if (at->is_number_integer()) return std::to_string(at->get<std::int64_t>());
  if (at->is_boolean()) return at->get<bool>() ? "true" : "false";
  // Fractions, objects, arrays and null end up here, and push_attribute then leaves the attribute
  // out.
  return std::nullopt;
}

std::optional<std::string> source_location(const Json& raw) {
  const Json* location = json_member(raw, "sourceLocation");
  if (!location || !location->is_object()) return std::nullopt;
  const Json* file = json_member(*location, "file");
  if (!file || !file->is_string()) return std::nullopt;
  const auto& path = file->get_ref<const std::string&>();
  const auto line = json_signed_integer(json_member(*location, "line"));
  if (!line) return path;
  if (const auto column = json_signed_integer(json_member(*location, "column")))
    return fmt::format("{}:{}:{}", path, *line, *column);
  return fmt::format("{}:{}", path, *line);
}

// The protocol expects one flat array in which names and values alternate, so the pushes must stay
// in pairs. Members that are absent or blank add neither half.
Json attributes_of(const DomNode& node) {
  Json attributes = Json::array();
  push_attribute(attributes, "data-kelmora-id", node.inspector_id);
  push_attribute(attributes, "source", attribute_text(node.raw, "source"));
  push_attribute(attributes, "title", attribute_text(node.raw, "title"));
  push_attribute(attributes, "text", attribute_text(node.raw, "text"));
  push_attribute(attributes, "label", attribute_text(node.raw, "AXLabel"));
  push_attribute(attributes, "value", attribute_text(node.raw, "AXValue"));
  push_attribute(attributes, "class", attribute_text(node.raw, "className"));
  push_attribute(attributes, "testid", attribute_text(node.raw, "reactNative.testID"));
  push_attribute(attributes, "nativeid", attribute_text(node.raw, "reactNative.nativeID"));
  push_attribute(attributes, "source-location", source_location(node.raw));
  return attributes;
}

// Candidates are taken in order of preference and only as a whole. One that lacks a coordinate, or
// holds a non-number, is passed over entirely, so a frame never mixes values from different
// coordinate systems.
std::optional<DomFrame> frame_of(const Json& node) {
  for (auto key : {"frameInScreen", "frame", "bounds"}) {
    const Json* candidate = json_member(node, key);
    if (!candidate || !candidate->is_object()) continue;
    const Json *x = json_member(*candidate, "x"), *y = json_member(*candidate, "y");
    const Json *width = json_member(*candidate, "width"), *height = json_member(*candidate, "height");
    if (!x || !y || !width || !height) continue;
    if (!x->is_number() || !y->is_number() || !width->is_number() || !height->is_number()) continue;
    return DomFrame{x->get<double>(), y->get<double>(), width->get<double>(), height->get<double>()};
  }
  return std::nullopt;
}

std::optional<std::string> inspector_id_of(const Json& node) {
  const Json* id = json_member(node, "inspectorId");
  // "id" is consulted only when "inspectorId" is absent; an "inspectorId" that is present but not
  // a string leaves the node without an id.
  if (!id) id = json_member(node, "id");
  if (id && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

//! The depth one level further down.
std::int64_t below(std::int64_t depth) { return depth > 0 ? depth - 1 : -1; }

// Stands in for an id the cache does not hold, such as one from before a refresh that left fewer
// views. It repeats the requested id, so the client can match it to its request.
Json placeholder(std::uint64_t id) {
  return {{"attributes", Json::array()},
          {"backendNodeId", id},
          {"childNodeCount", 0},
          {"localName", "unknown"},
          {"nodeId", id},
          {"nodeName", "UNKNOWN"},
          {"nodeType", 1},
          {"nodeValue", ""}};
}

}  // namespace

void DomCache::refresh(std::shared_ptr<const InspectorQuery> agent, RefreshDone done) {
  (*agent)("View.getHierarchy", {{"includeHidden", true}, {"maxDepth", 30}},
           [this, done = std::move(done)](error::Result<Json, std::string> answer) mutable {
             // This check has to come before the clearing below, since a failed request must not
             // cost the client the nodes it already shows.
             if (!answer.ok()) return done(std::move(answer).error());
             roots.clear();
             nodes.clear();
             // Numbering restarts right after the document's id, 1. An unchanged hierarchy
             // therefore gets the same ids again.
             next_node_id = 2;
             Json hierarchy = std::move(answer).value();
             if (hierarchy.is_object()) {
               // An answer without a "roots" array still counts as success and leaves an empty
               // document.
               auto found = hierarchy.find("roots");
               if (found != hierarchy.end() && found->is_array()) {
                 for (auto& root : *found) roots.push_back(insert_node(std::move(root)));
               }
             }
             done({});
           });
}

std::uint64_t DomCache::insert_node(Json node) {
  // The id is taken before the children are visited, which makes the order depth-first: a root
  // with children B and D, where B has a child C, gets 2 for the root, 3 for B, 4 for C and 5 for
  // D.
  const std::uint64_t id = next_node_id++;
  Json children = Json::array();
  if (node.is_object()) {
    auto found = node.find("children");
    if (found != node.end()) {
      if (found->is_array()) children = std::move(*found);
      // The member is erased even when it is not an array, so the stored record never carries
      // "children". The array has been moved out before this.
      node.erase(found);
    }
  }
  DomNode stored;
  stored.node_id = id;
  stored.backend_node_id = id;
  // The frame and inspector id must be read before `node` is moved into `raw`.
  stored.frame = frame_of(node);
  stored.inspector_id = inspector_id_of(node);
  stored.raw = std::move(node);
  auto& slot = nodes[id] = std::move(stored);
  std::vector<std::uint64_t> child_ids;
  child_ids.reserve(children.size());
  for (auto& child : children) child_ids.push_back(insert_node(std::move(child)));
  // `nodes` is a map: `slot` stays valid while the children are inserted.
  slot.children = std::move(child_ids);
  return id;
}

Json DomCache::node_value(std::uint64_t id, std::int64_t depth) const {
  auto found = nodes.find(id);
  if (found == nodes.end()) return placeholder(id);
  const DomNode& node = found->second;
  const std::string name = node_name(node.raw);
  Json value = {{"attributes", attributes_of(node)},
                {"backendNodeId", node.backend_node_id},
                {"childNodeCount", node.children.size()},
                {"localName", text::ascii_lower(name)},
                {"nodeId", node.node_id},
                {"nodeName", text::ascii_upper(name)},
                {"nodeType", 1},
                {"nodeValue", ""}};
  // At depth 0 the "children" member is left out altogether. Otherwise each level passes on one
  // less, 2 then 1 then 0, while a negative depth stays -1 and never reaches 0.
  if (depth != 0) {
    Json children = Json::array();
    for (auto child : node.children) children.push_back(node_value(child, below(depth)));
    value["children"] = std::move(children);
  }
  return value;
}

// The depth is handed to the roots undiminished, so even 0 lists them, just without their own
// children.
Json DomCache::document_node(std::int64_t depth) const {
  Json children = Json::array();
  for (auto root : roots) children.push_back(node_value(root, depth));
  return {{"backendNodeId", kDocumentNodeId},
          {"childNodeCount", roots.size()},
          {"children", std::move(children)},
          {"localName", ""},
          {"nodeId", kDocumentNodeId},
          {"nodeName", "#document"},
          {"nodeType", 9},
          {"nodeValue", ""}};
}

std::vector<Json> DomCache::flattened_nodes(std::int64_t depth) const {
  // The document entry already contains the roots; they are listed again below because each node
  // needs an entry of its own.
  std::vector<Json> list{document_node(0)};
  for (auto root : roots) append_flattened(root, depth, list);
  return list;
}

void DomCache::append_flattened(std::uint64_t id, std::int64_t depth, std::vector<Json>& list) const {
  // Rendered at depth 0 because descendants follow as separate entries. Nesting them as well would
  // repeat every subtree at each level.
  list.push_back(node_value(id, 0));
  auto found = nodes.find(id);
  if (depth == 0 || found == nodes.end()) return;
  for (auto child : found->second.children) append_flattened(child, below(depth), list);
}

// The depth applies to each child, not to the node asked for: 0 gives bare children. An id that is
// not in the cache gives an empty list.
std::vector<Json> DomCache::children_for_node(std::uint64_t id, std::int64_t depth) const {
  std::vector<Json> list;
  const std::vector<std::uint64_t>* ids = nullptr;
  if (id == kDocumentNodeId)
    ids = &roots;
  else if (auto found = nodes.find(id); found != nodes.end())
    ids = &found->second.children;
  if (ids)
    for (auto child : *ids) list.push_back(node_value(child, depth));
  return list;
}

Json DomCache::remote_node_object(std::uint64_t id) const {
  std::string description = "#document";
  if (auto found = nodes.find(id); found != nodes.end()) {
    const Json& raw = found->second.raw;
    description = node_name(raw);
    // A label is added in quotes after the name, so a view of type Button titled Save reads Button
    // "Save".
    if (auto label = first_text(raw, {"title", "text", "AXLabel"})) description += fmt::format(" \"{}\"", *label);
  }
  return {{"className", "KelMoraNode"},
          {"description", std::move(description)},
          {"objectId", fmt::format("node:{}", id)},
          {"subtype", "node"},
          {"type", "object"}};
}

Json DomCache::box_model(std::uint64_t id) const {
  DomFrame f;
  if (auto found = nodes.find(id); found != nodes.end() && found->second.frame) f = *found->second.frame;
  const double right = f.x + f.width, bottom = f.y + f.height;
  // Corners run clockwise from the top left as x, y pairs. A frame at 10, 20 that is 100 wide and
  // 50 high gives 10, 20, 110, 20, 110, 70, 10, 70.
  const Json quad = {f.x, f.y, right, f.y, right, bottom, f.x, bottom};
  return {{"border", quad}, {"content", quad}, {"height", f.height},
          {"margin", quad}, {"padding", quad}, {"width", f.width}};
}

std::string node_name(const Json& node) {
  const std::string chosen = first_text(node, {"type", "className", "source"}).value_or("view");
  std::string name;
  name.reserve(chosen.size());
  for (std::size_t at = 0; at < chosen.size();) {
    const char c = chosen[at];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    name += keep ? c : '-';
    // A multi-byte character is stepped over whole, so it leaves one dash and not one per byte:
    // "Menü_1" becomes "Men-_1" with the underscore likewise replaced, that is "Men--1".
    at += static_cast<unsigned char>(c) < 0x80 ? 1 : text::decode_utf8(chosen, at).length;
  }
  return name;
}

// Both halves are pushed or neither is, which keeps the alternating name and value positions of
// the array intact.
void push_attribute(Json& attributes, std::string_view name, std::optional<std::string> value) {
  if (!value) return;
  const auto trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return;
  attributes.push_back(std::string(name));
  attributes.push_back(std::string(trimmed));
}

}  // namespace kelmora::devtools
