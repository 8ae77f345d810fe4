/*
 * Decides which nodes of an accessibility tree a user can act on, and cuts a snapshot down to
 * those nodes and the ancestors that lead to them. A node is judged from its own JSON: state
 * flags, action names and role words, looked up on the node and in its grouping objects. The
 * filter that builds the reduced tree and the yes-or-no test for a single node share one check,
 * kept_for_itself, so that the two agree. The functions hold no state between calls and leave the
 * trees they read unchanged.
 */
#include "accessibility/snapshot.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;

// The order is the order of search: a value on the node itself wins over one in "accessibility",
// which wins over one in "control".
constexpr std::array<std::string_view, 3> kGroups = {"", "accessibility", "control"};

// The value of `key` on the node itself (group "") or inside one of its grouping objects.
const Json* grouped(const Json& node, std::string_view group, std::string_view key) {
  const Json* holder = &node;
  if (!group.empty()) {
    auto it = node.find(group);
    // A grouping member that is not an object counts as absent, so the caller moves on to the next
    // group instead of failing.
    if (it == node.end() || !it->is_object()) return nullptr;
    holder = &*it;
  }
  auto it = holder->find(key);
  return it == holder->end() ? nullptr : &*it;
}

// The first number in group order. A value of another type, such as the string "0", is passed
// over.
std::optional<double> alpha(const Json& node) {
  for (auto group : kGroups)
    if (const Json* v = grouped(node, group, "alpha"); v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// Looked for as substrings of a lower-cased role, so "UITableViewCell" is found through "cell". A
// new word must be in lower case, or it can match nothing.
constexpr std::array<std::string_view, 26> kRoleWords = {
    "button", "cell",   "checkbox", "collection", "combobox",  "control",    "edittext",  "link",       "menu",
    "picker", "radio",  "scroll",   "search",     "segmented", "select",     "slider",    "stepper",    "switch",
    "tab",    "table",  "textfield", "text field", "textinput", "text input", "toggle",   "webview"};

// Key order outweighs group order: "type" is tried on the node and in both groups before "role" is
// tried at all. The first string ends the search, so a node with "type": "View" and "role":
// "button" yields "view".
std::optional<std::string> role_text(const Json& node) {
  for (auto key : {"type", "role", "className", "elementType", "displayName", "widgetType"})
    for (auto group : kGroups)
      if (const Json* v = grouped(node, group, key); v && v->is_string())
        return text::ascii_lower(v->get_ref<const std::string&>());
  return std::nullopt;
}

bool has_interactive_action(const Json* actions) {
  if (!actions || !actions->is_array()) return false;
  for (const auto& action : *actions)
    if (action.is_string() && action_looks_interactive(action.get_ref<const std::string&>())) return true;
  return false;
}

// Action names, state flags and the role are tried in turn, and one positive answer is enough.
bool is_interactive(const Json& node) {
  auto find = [&](std::string_view key) -> const Json* {
    auto it = node.find(key);
    return it == node.end() ? nullptr : &*it;
  };
  if (has_interactive_action(find("actions")) || has_interactive_action(find("custom_actions")) ||
      has_interactive_action(grouped(node, "control", "actions")))
    return true;
  if (bool_field(node, {"clickable", "focusable", "isUserInteractionEnabled", "scrollable", "checked", "selected"})
          .value_or(false))
    return true;
  if (auto role = role_text(node)) {
    for (auto word : kRoleWords)
      if (role->find(word) != std::string::npos) return true;
  }
  return false;
}

// A visible node a user can act on, kept for itself.
bool kept_for_itself(const Json& node) {
  if (bool_field(node, {"hidden", "isHidden"}).value_or(false)) return false;
  // The bound itself counts as invisible: 0.01 is dropped, 0.02 stays. A node without alpha
  // passes.
  if (auto a = alpha(node); a && *a <= 0.01) return false;
  return is_interactive(node);
}

// The node kept by the interactive rule, or none.
std::optional<Json> filter_node(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  // Children are filtered before the node is judged, because a node that fails on its own is still
  // kept when a descendant survives. A hidden group thus stays as the path to a visible button
  // inside it.
  Json kept_children = Json::array();
  if (auto it = node.find("children"); it != node.end() && it->is_array()) {
    for (const auto& child : *it)
      if (auto kept = filter_node(child)) kept_children.push_back(std::move(*kept));
  }
  if (!kept_for_itself(node) && kept_children.empty()) return std::nullopt;
  Json out = Json::object();
  // The old child list is left out here and replaced by the filtered one, so a kept node with no
  // kept children has no "children" member at all.
  for (auto it = node.begin(); it != node.end(); ++it)
    if (it.key() != "children") out[it.key()] = it.value();
  if (!kept_children.empty()) out["children"] = std::move(kept_children);
  return out;
}

}  // namespace

// Answers as filter_node does, but builds no copy and stops at the first kept descendant. A change
// to what filter_node keeps must be made here too.
bool in_interactive_form(const Json& node) {
  if (!node.is_object()) return false;
  if (kept_for_itself(node)) return true;
  auto it = node.find("children");
  if (it == node.end() || !it->is_array()) return false;
  for (const auto& child : *it)
    if (in_interactive_form(child)) return true;
  return false;
}

// A false ends the search just as a true does, so the order of `keys` decides when two keys
// disagree.
std::optional<bool> bool_field(const Json& node, std::initializer_list<std::string_view> keys) {
  if (!node.is_object()) return std::nullopt;
  for (auto key : keys)
    for (auto group : kGroups)
      if (const Json* v = grouped(node, group, key); v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

bool action_looks_interactive(std::string_view action) {
  const std::string name = text::ascii_lower(text::trim_unicode(action));
  if (name.empty()) return false;
  // Compared as whole names: " Describe " is passive after trimming and folding, while
  // "describe_all" counts as interactive.
  for (auto passive : {"describe", "highlight", "getproperties", "get_properties"})
    if (name == passive) return false;
  return true;
}

Json interactive_accessibility_snapshot(const Json& snapshot) {
  Json out = Json::object();
  if (snapshot.is_object()) {
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it)
      if (it.key() != "roots") out[it.key()] = it.value();
  }
  Json roots = Json::array();
  if (snapshot.is_object()) {
    if (auto it = snapshot.find("roots"); it != snapshot.end() && it->is_array()) {
      for (const auto& root : *it)
        if (auto kept = filter_node(root)) roots.push_back(std::move(*kept));
    }
  }
  // Set after the envelope was copied, so "roots" is an array even when the input had none or was
  // not an object, and an "interactiveOnly" from the input is overwritten.
  out["roots"] = std::move(roots);
  out["interactiveOnly"] = true;
  return out;
}

void insert_string_alias(const Json& node, Json& target, std::string_view key, std::span<const std::string_view> aliases) {
  if (!node.is_object()) return;
  for (auto alias : aliases) {
    auto it = node.find(alias);
    if (it == node.end() || !it->is_string()) continue;
    auto trimmed = text::trim_unicode(it->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // Replaces a value already under `key`. `target` must be an object or null; the JSON library
    // throws for other types.
    target[std::string(key)] = std::string(trimmed);
    return;
  }
}

}  // namespace kelmora::accessibility
