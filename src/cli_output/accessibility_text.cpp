/*
 * Renders an accessibility snapshot as pretty JSON, compact JSON or an indented outline, and
 * resolves the outline's element numbers back to nodes. Both reduced forms take a node's fields
 * from compact_fields, so they agree on role, id, label, value, frame and state. Numbering lives
 * in one place, walk_snapshot: the outline, element_at_reference and element_count all use it, and
 * a number is only meaningful against the tree it was counted in. describe_ui_text picks the form
 * and print_describe_ui writes the finished text.
 */
#include "cli_output/accessibility_text.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accessibility/snapshot.hpp"
#include "cli_output/element_match.hpp"
#include "json/text.hpp"
#include "text/utf8.hpp"

namespace kelmora::cli_output {
namespace {

using Json = nlohmann::json;

// Source keys for the compacted fields. Selector matching in element_match.cpp has key lists of
// its own, which differ ("className", "text" and "placeholder" are only here), so a change to one
// does not reach the other.
constexpr std::array<std::string_view, 3> kRoleAliases = {"type", "role", "className"};
constexpr std::array<std::string_view, 4> kIdAliases = {"AXIdentifier", "AXUniqueId", "inspectorId", "id"};
constexpr std::array<std::string_view, 5> kLabelAliases = {"AXLabel", "label", "title", "text", "name"};
constexpr std::array<std::string_view, 3> kValueAliases = {"AXValue", "value", "placeholder"};

// Absent members and non-booleans such as 1 or "true" count as false; the type test must come
// first because get<bool> throws on another type.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

Json rounded(double v) {
  // 20.46 becomes 204.6, rounds to 205 and gives 20.5. A result that is not finite is stored as
  // null, which frame_value later shows as "?".
  const double r = std::round(v * 10) / 10;
  return std::isfinite(r) ? Json(r) : Json(nullptr);
}

// [x, y, width, height] of a frame object whose four members are numbers.
std::optional<Json> compact_frame(const Json& node) {
  const Json* frame = json_member(node, "frame");
  // The fallback applies only when "frame" is absent. A "frame" that is present but null or not an
  // object leaves the node without a frame.
  if (!frame) frame = json_member(node, "frameInScreen");
  if (!frame || !frame->is_object()) return std::nullopt;
  Json out = Json::array();
  for (auto key : {"x", "y", "width", "height"}) {
    const Json* v = json_member(*frame, key);
    // One missing or non-numeric member drops the whole frame, so a returned array has four
    // entries.
    if (!v || !v->is_number()) return std::nullopt;
    out.push_back(rounded(v->get<double>()));
  }
  return out;
}

std::vector<std::string> strings_of(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const auto& item : *array)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Every compacted key but "children".
Json compact_fields(const Json& node) {
  // Leaves children out so that the outline can call it once per node without compacting the whole
  // subtree again at each level. A node that is not an object gives an empty object.
  Json out = Json::object();
  accessibility::insert_string_alias(node, out, "role", kRoleAliases);
  accessibility::insert_string_alias(node, out, "id", kIdAliases);
  accessibility::insert_string_alias(node, out, "label", kLabelAliases);
  accessibility::insert_string_alias(node, out, "value", kValueAliases);
  if (auto frame = compact_frame(node)) out["frame"] = std::move(*frame);
  if (is_true(json_member(node, "hidden")) || is_true(json_member(node, "isHidden"))) out["hidden"] = true;
  // Only an explicit false is recorded; a missing or non-boolean "enabled" adds nothing, so
  // readers treat absence as enabled.
  if (const Json* enabled = json_member(node, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    out["enabled"] = false;
  const Json* actions = json_member(node, "custom_actions");
  // "custom_actions" wins whenever the key exists, even if it is empty or not an array; only its
  // absence leads to the actions under "control".
  if (!actions) {
    if (const Json* control = json_member(node, "control")) actions = json_member(*control, "actions");
  }
  if (auto names = strings_of(actions); !names.empty()) out["actions"] = std::move(names);
  copy_json_field_as(node, out, "sourceLocation", "sourceLocation");
  return out;
}

// The compacted text under `key`, none when absent or blank.
std::optional<std::string> compact_member(const Json& compact, std::string_view key) {
  const Json* v = json_member(compact, key);
  if (!v || !v->is_string()) return std::nullopt;
  // Line breaks inside a text become blanks here, which keeps each element on a single outline
  // line.
  auto text = compact_text(v->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string dump(const Json& value, int indent) {
  return kelmora::json::dump(value, kelmora::json::InvalidUtf8::replace, indent);
}

}  // namespace

std::string compact_text(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto unit = text::decode_utf8(text, at);
    if (unit.valid && text::is_unicode_space(unit.code_point)) {
      // A blank is only remembered, and written once a further character follows. That drops
      // trailing space, and the test on out drops leading space: "  a \n b " gives "a b". Bytes
      // that do not decode are copied unchanged.
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(at, unit.length));
    }
    at += unit.length;
  }
  return out;
}

std::string frame_value(const Json& value) {
  if (!value.is_number()) return "?";
  // Adding positive zero turns -0.0 into 0.0. Such a value arises when rounded() takes -0.04 to
  // one decimal.
  const double v = value.get<double>() + 0.0;  // no "-0"
  if (v - std::trunc(v) == 0) return fmt::format("{:.0f}", v);
  return fmt::format("{:.1f}", v);
}

void copy_json_field_as(const Json& source, Json& target, std::string_view from_key, std::string_view to_key) {
  const Json* v = json_member(source, from_key);
  if (!v || v->is_null()) return;
  // Replaces a value already under to_key. The target must be an object or null, since indexing
  // another JSON type by key throws.
  target[std::string(to_key)] = *v;
}

Json compact_accessibility_node(const Json& node) {
  Json out = compact_fields(node);
  // An empty or non-array "children" is left out of the result; otherwise the order of the
  // children is kept.
  if (const Json* children = json_member(node, "children"); children && children->is_array() && !children->empty()) {
    Json compact = Json::array();
    for (const auto& child : *children) compact.push_back(compact_accessibility_node(child));
    out["children"] = std::move(compact);
  }
  return out;
}

Json compact_accessibility_snapshot(const Json& snapshot) {
  Json out = Json::object();
  const Json* source = json_member(snapshot, "source");
  // Only an absent key becomes "unknown"; a present value is copied whatever its type, whereas the
  // outline takes nothing but a string.
  out["source"] = source ? *source : Json("unknown");
  Json roots = Json::array();
  if (const Json* given = json_member(snapshot, "roots"); given && given->is_array())
    for (const auto& root : *given) roots.push_back(compact_accessibility_node(root));
  out["roots"] = std::move(roots);
  for (auto key : {"availableSources", "fallbackReason", "fallbackSource"})
    if (const Json* v = json_member(snapshot, key)) out[key] = *v;
  return out;
}

namespace {

// The line of one node, after its indent and "- ".
std::string agent_node_text(const Json& node) {
  // A full line reads "Button #save: Save = 1 @16,20.5 100x44 disabled". Parts the node lacks are
  // skipped, and a missing or blank role becomes "View".
  const Json c = compact_fields(node);
  const auto id = compact_member(c, "id");
  const auto label = compact_member(c, "label");
  const auto value = compact_member(c, "value");
  std::string line = compact_member(c, "role").value_or("View");
  if (id) line += " #" + *id;
  if (label) line += ": " + *label;
  // A value that repeats the label is not printed twice; both were compacted before the
  // comparison.
  if (value && !(label && *value == *label)) line += " = " + *value;
  if (const Json* frame = json_member(c, "frame"); frame && frame->is_array() && frame->size() == 4)
    line += fmt::format(" @{},{} {}x{}", frame_value((*frame)[0]), frame_value((*frame)[1]), frame_value((*frame)[2]),
                        frame_value((*frame)[3]));
  if (auto actions = strings_of(json_member(c, "actions")); !actions.empty()) line += " actions=" + join(actions, ",");
  std::vector<std::string> states;
  if (is_true(json_member(c, "hidden"))) states.emplace_back("hidden");
  if (const Json* enabled = json_member(c, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    states.emplace_back("disabled");
  if (!states.empty()) line += " " + join(states, ",");
  return line;
}

// Calls `visit(node, root, depth, n)` for every node in depth-first pre-order across the roots,
// n counting from 1; a visit that returns false ends the walk.
template <typename Visit>
bool walk_node(const Json& node, const Json& root, std::size_t depth, std::uint64_t& counter, Visit& visit) {
  // The number is taken before the children are visited, which makes the order pre-order. A false
  // result passes up through every level, so it ends the whole walk and not just this subtree.
  if (!visit(node, root, depth, counter++)) return false;
  if (const Json* children = json_member(node, "children"); children && children->is_array())
    for (const auto& child : *children)
      if (!walk_node(child, root, depth + 1, counter, visit)) return false;
  return true;
}

template <typename Visit>
void walk_snapshot(const Json& snapshot, Visit visit) {
  // One counter runs on across roots: if the first root has two leaf children, they are 1, 2 and
  // 3, and the second root is 4.
  std::uint64_t counter = 1;
  if (const Json* roots = json_member(snapshot, "roots"); roots && roots->is_array())
    for (const auto& root : *roots)
      if (!walk_node(root, root, 0, counter, visit)) return;
}

}  // namespace

std::string agent_outline(const Json& snapshot, const AgentOutlineForm& form) {
  std::vector<std::string> lines;
  const Json* source = json_member(snapshot, "source");
  lines.push_back("source: " + (source && source->is_string() ? source->get<std::string>() : std::string("unknown")));
  if (const Json* available = json_member(snapshot, "availableSources"); available && available->is_array())
    if (auto names = join(strings_of(available), ","); !names.empty()) lines.push_back("available: " + names);
  if (const Json* reason = json_member(snapshot, "fallbackReason"); reason && reason->is_string())
    lines.push_back("fallback: " + compact_text(reason->get_ref<const std::string&>()));
  if (!form.references) lines.emplace_back(kNoReferencesLine);
  walk_snapshot(snapshot, [&](const Json& node, const Json&, std::size_t depth, std::uint64_t n) {
    // Elements filtered out still return true, because the walk must go on counting for later
    // references to stay the same. A filtered outline can thus jump from @e1 to @e4.
    if (form.max_depth && depth > *form.max_depth) return true;
    if (form.interactive_only && !accessibility::in_interactive_form(node)) return true;
    std::string line(depth * 2, ' ');
    line += form.references ? fmt::format("- @e{} ", n) : std::string("- ");
    lines.push_back(line + agent_node_text(node));
    return true;
  });
  return join(lines, "\n") + "\n";
}

std::optional<ReferencedElement> element_at_reference(const Json& snapshot, std::uint64_t reference) {
  std::optional<ReferencedElement> found;
  walk_snapshot(snapshot, [&](const Json& node, const Json& root, std::size_t, std::uint64_t n) {
    // The pointers lead into snapshot, so it must outlive the result and stay unmodified.
    // Reference 0 ends the walk at the first node with nothing found, and a number above
    // element_count also gives none.
    if (n == reference) found = ReferencedElement{&node, &root};
    return n < reference;
  });
  return found;
}

std::uint64_t element_count(const Json& snapshot) {
  std::uint64_t count = 0;
  // Counts without any filter, so the usable references are 1 to this count even where an outline
  // shows fewer.
  walk_snapshot(snapshot, [&](const Json&, const Json&, std::size_t, std::uint64_t) {
    ++count;
    return true;
  });
  return count;
}

std::string describe_ui_text(const Json& snapshot, cli::DescribeFormat format, const AgentOutlineForm& form) {
  switch (format) {
    case cli::DescribeFormat::CompactJson: return dump(compact_accessibility_snapshot(snapshot), -1) + "\n";
    case cli::DescribeFormat::Agent: return agent_outline(snapshot, form);
    case cli::DescribeFormat::Json: break;
  }
  return dump(snapshot, 2) + "\n";
}

void print_describe_ui(const Json& snapshot, cli::DescribeFormat format, const AgentOutlineForm& form) {
  const std::string text = describe_ui_text(snapshot, format, form);
  // Written by length, so a zero byte inside the text would not cut the output short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelmora::cli_output
