/*
 * Converts the raw view tree of an in-app inspector into the node shape used for accessibility
 * trees. normalize_inspector_node recurses through the children and builds a new object for each
 * node, choosing each field from an ordered list of places where the first usable text wins. The
 * small lookup helpers accept null objects and report missing or mistyped members as absent, so
 * the conversion can query optional sections without checking them first.
 */
#include "accessibility/inspector_node.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;

// The agent's raw properties, copied as they are.
constexpr std::array<std::string_view, 26> kRawProperties = {
    "alpha",          "backgroundColor", "bounds",     "center",     "clipsToBounds", "debugDescription", "frameInScreen",
    "isHidden",       "isOpaque",        "isUserInteractionEnabled", "moduleName",    "tintColor",        "transform",
    "swiftUI",        "viewController",  "scroll",     "control",    "tesselWeaver",  "uikitScript",      "sourceLocation",
    "sourceLocations", "sourceFile",     "sourceLine", "sourceColumn", "text",        "placeholder"};

// The result points into the given object and is valid only while that object is alive and
// unchanged. A null or non-object input gives null, which makes chained lookups possible.
const Json* member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

const Json* nested(const Json& node, std::string_view key) {
  const Json* v = member(&node, key);
  return v && v->is_object() ? v : nullptr;
}

// A string that is not empty once trimmed, trimmed.
std::optional<std::string> text_at(const Json* object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto trimmed = text::trim_unicode(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The order of places is the priority; blank or non-text entries are passed over, not returned as
// empty.
std::optional<std::string> first_text(std::initializer_list<std::pair<const Json*, std::string_view>> places) {
  for (const auto& [object, key] : places)
    if (auto t = text_at(object, key)) return t;
  return std::nullopt;
}

std::optional<bool> boolean_at(const Json* object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Stands in for a node that is not an object, so a malformed child keeps its place among its
// siblings.
Json invalid_node() { return {{"type", "View"}, {"title", "Invalid inspector node"}, {"children", Json::array()}}; }

}  // namespace

// Copies the value with its type unchanged, an explicit null included; an absent key leaves out
// untouched.
void copy_optional_field(const Json& from, Json& out, std::string_view key) {
  if (const Json* v = member(&from, key)) out[std::string(key)] = *v;
}

// The pid is handed down unchanged, so each valid node in the result carries it when it is given.
Json normalize_inspector_node(const Json& node, std::optional<std::int64_t> pid) {
  if (!node.is_object()) return invalid_node();
  const Json* accessibility = nested(node, "accessibility");
  const Json* swift_ui = nested(node, "swiftUI");
  const Json* view_controller = nested(node, "viewController");
  const Json* control = nested(node, "control");

  Json children = Json::array();
  if (const Json* given = member(&node, "children"); given && given->is_array()) {
    for (const auto& child : *given) children.push_back(normalize_inspector_node(child, pid));
  }
  const std::string class_name = text_at(&node, "className").value_or("UIView");
  // The type falls back to the class name, and that to "UIView", so it is never empty and can
  // serve as the last resort for the title.
  const std::string type = first_text({{&node, "displayName"}, {&node, "type"}}).value_or(class_name);
  const std::string source = text_at(&node, "source").value_or("in-app-inspector");
  std::optional<std::string> image_name = text_at(&node, "imageName");
  // For this source an image name counts only on image-like types: "ImageView" keeps it, "Label"
  // drops it. Dropping it here, before the title is chosen, also keeps it from becoming the title.
  if (image_name && source == "tesselweaver" && text::ascii_lower(type).find("image") == std::string::npos)
    image_name.reset();

  std::optional<std::string> title = text_at(swift_ui, "tag");
  if (!title) {
    // A title that merely repeats the type says nothing new, so the more telling sources below get
    // their turn first.
    if (auto own = text_at(&node, "title"); own && *own != type) title = own;
  }
  if (!title) title = first_text({{&node, "text"}, {view_controller, "title"}});
  if (!title) title = image_name;
  if (!title) title = type;

  std::string role = "UIKit View";
  // A probe outranks a host when both flags are set. isHost must be a boolean to count, and false
  // gives the same role as its absence.
  if (boolean_at(swift_ui, "isProbe").value_or(false)) role = "SwiftUI Probe";
  else if (auto host = boolean_at(swift_ui, "isHost")) role = *host ? "SwiftUI Host" : "UIKit View";

  Json out = Json::object();
  out["type"] = type;
  out["className"] = class_name;
  out["role"] = role;
  out["title"] = *title;
  out["children"] = std::move(children);
  out["source"] = source;
  // One id is published under two keys; without an id neither key appears.
  if (auto id = text_at(&node, "id")) {
    out["AXUniqueId"] = *id;
    out["inspectorId"] = *id;
  }
  // These fields are left out when no source has usable text, so a reader must expect them to be
  // missing.
  if (auto identifier = first_text({{accessibility, "identifier"}, {swift_ui, "tagId"}})) out["AXIdentifier"] = *identifier;
  if (auto label = first_text({{&node, "AXLabel"}, {accessibility, "label"}, {&node, "text"}})) out["AXLabel"] = *label;
  if (auto value = first_text({{&node, "AXValue"}, {accessibility, "value"}, {&node, "placeholder"}})) out["AXValue"] = *value;
  if (auto help = first_text({{&node, "help"}, {accessibility, "hint"}})) out["help"] = *help;
  // Screen coordinates are preferred; the plain frame is used when the node has no frameInScreen
  // key.
  if (const Json* frame = member(&node, "frameInScreen")) out["frame"] = *frame;
  else if (const Json* plain = member(&node, "frame")) out["frame"] = *plain;
  if (pid) out["pid"] = *pid;
  if (const Json* actions = member(control, "actions"); actions && actions->is_array()) {
    Json kept = Json::array();
    for (const auto& action : *actions)
      if (action.is_string()) kept.push_back(action);
    // Non-text actions are dropped, and the key is omitted when nothing remains.
    if (!kept.empty()) out["custom_actions"] = std::move(kept);
  }
  for (auto key : kRawProperties) copy_optional_field(node, out, key);
  // imageName is kept out of the raw property list because a plain copy would bring back a name
  // rejected above.
  if (image_name) out["imageName"] = *image_name;
  // enabled is written only when the node states whether it takes interaction. It must also be
  // visible: a hidden node, or one with alpha 0.01 or less, is reported as disabled, while a
  // missing or non-numeric alpha does not count against it.
  if (auto interactive = boolean_at(&node, "isUserInteractionEnabled")) {
    bool enabled = *interactive && !boolean_at(&node, "isHidden").value_or(false);
    if (const Json* alpha = member(&node, "alpha"); enabled && alpha && alpha->is_number())
      enabled = alpha->get<double>() > 0.01;
    out["enabled"] = enabled;
  }
  return out;
}

}  // namespace kelmora::accessibility
