/*
 * Finds elements in a snapshot by selector and turns an element's frame into a tap position.
 * find_tap_element_point walks all roots, gathers matches together with the size of the root they
 * are under, picks one and scales its centre to 0..1 of that root. oriented_tap_point is a
 * separate last step that callers apply when the display may be turned relative to the tree.
 * Matches hold pointers into the snapshot, so it must stay alive and unchanged while they are in
 * use.
 */
#include "cli_output/element_match.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native/unicode_lower.hpp"
#include "text/ascii.hpp"

namespace kelmora::cli_output {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 5> kIdKeys = {"AXUniqueId", "AXIdentifier", "id", "identifier", "inspectorId"};
constexpr std::array<std::string_view, 4> kLabelKeys = {"AXLabel", "label", "title", "name"};
constexpr std::array<std::string_view, 2> kValueKeys = {"AXValue", "value"};
// Must be lower case, as is_actionable_element searches for them in lower-cased text.
constexpr std::array<std::string_view, 5> kActionableWords = {"button", "textfield", "switch", "link", "cell"};

const std::string* string_member(const Json& node, std::string_view key) {
  const Json* v = json_member(node, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool any_key_equals(const Json& node, std::span<const std::string_view> keys, const std::string& wanted) {
  // Each key gets its chance, not just the first one present: a node with "AXUniqueId" "a" and
  // "id" "b" answers to both. The comparison is exact, case and blanks included.
  for (auto key : keys)
    if (const auto* text = string_member(node, key); text && *text == wanted) return true;
  return false;
}

const Json* children_of(const Json& node) {
  const Json* children = json_member(node, "children");
  return children && children->is_array() ? children : nullptr;
}

std::optional<double> positive(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // Zero, negative and NaN sizes all fail this test, which keeps the later divisions by a root's
  // width and height valid.
  return d > 0 ? std::optional<double>(d) : std::nullopt;
}

std::optional<double> number(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v && v->is_number() ? std::optional<double>(v->get<double>()) : std::nullopt;
}

// The centre of the node's "frame" in 0..1 of the root's size.
std::optional<TapElementPoint> centre_in(const Json& node, double root_width, double root_height) {
  const Json* frame = json_member(node, "frame");
  if (!frame || !frame->is_object()) return std::nullopt;
  auto x = number(*frame, "x"), y = number(*frame, "y");
  // A position may be negative, but a size must be above zero, so an element without area has no
  // centre.
  auto width = positive(*frame, "width"), height = positive(*frame, "height");
  if (!x || !y || !width || !height) return std::nullopt;
  // With x 100, width 50 and a root 400 wide, the result is 125 / 400 = 0.3125. A centre outside
  // the root is moved to its nearest edge.
  return TapElementPoint{std::clamp((*x + *width * 0.5) / root_width, 0.0, 1.0),
                         std::clamp((*y + *height * 0.5) / root_height, 0.0, 1.0), root_width, root_height};
}

}  // namespace

const Json* json_member(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  // A key whose value is null still gives a pointer, to a JSON null, so callers must check the
  // type as well as the pointer.
  return it == node.end() ? nullptr : &*it;
}

bool element_matches(const Json& node, const cli::SelectorArgs& selector) {
  // The type is an extra condition on top of the others. "role" is consulted only when there is no
  // "type" string, and ASCII case is ignored.
  if (selector.element_type) {
    const std::string* type = string_member(node, "type");
    if (!type) type = string_member(node, "role");
    if (!type || !text::equals_ignoring_ascii_case(*type, *selector.element_type)) return false;
  }
  // The first of id, label and value that is set decides alone; a selector with none of them
  // matches on type only, or matches everything if that is unset too.
  if (selector.id) return any_key_equals(node, kIdKeys, *selector.id);
  if (selector.label) return any_key_equals(node, kLabelKeys, *selector.label);
  if (selector.value) return any_key_equals(node, kValueKeys, *selector.value);
  return true;
}

void collect_matching_elements(const Json& node, const cli::SelectorArgs& selector, std::vector<ElementMatch>& matches,
                               double root_width, double root_height) {
  // The parent is added before its children, an order that both the index and the default choice
  // in find_tap_element_point depend on.
  if (element_matches(node, selector)) matches.push_back({&node, root_width, root_height});
  if (const Json* children = children_of(node))
    for (const auto& child : *children) collect_matching_elements(child, selector, matches, root_width, root_height);
}

bool node_contains_matching_element(const Json& node, const cli::SelectorArgs& selector) {
  if (element_matches(node, selector)) return true;
  if (const Json* children = children_of(node))
    for (const auto& child : *children)
      if (node_contains_matching_element(child, selector)) return true;
  return false;
}

bool is_actionable_element(const Json& node) {
  const std::string* type = string_member(node, "type");
  const std::string* role = string_member(node, "role");
  // The blank keeps a word from forming across the end of the type and the start of the role.
  // Words are found anywhere inside, so "AXButton" counts as a button.
  const std::string text =
      native::bridge::unicode_lower((type ? *type : std::string()) + " " + (role ? *role : std::string()));
  return std::any_of(kActionableWords.begin(), kActionableWords.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

std::optional<TapElementPoint> find_tap_element_point(const Json& snapshot, const cli::SelectorArgs& selector) {
  const Json* roots = json_member(snapshot, "roots");
  if (!roots || !roots->is_array()) return std::nullopt;
  std::vector<ElementMatch> matches;
  for (const auto& root : *roots) {
    const Json* frame = json_member(root, "frame");
    if (!frame || !frame->is_object()) return std::nullopt;
    auto width = positive(*frame, "width"), height = positive(*frame, "height");
    // A single root without a usable frame ends the search with no result, even if another root
    // holds a match.
    if (!width || !height) return std::nullopt;
    collect_matching_elements(root, selector, matches, *width, *height);
  }
  const ElementMatch* chosen = nullptr;
  if (selector.index) {
    // Counts from 0 in match order and skips the preference for actionable elements; an index past
    // the end gives none.
    if (*selector.index < matches.size()) chosen = &matches[*selector.index];
  } else if (!matches.empty()) {
    // Searches from the back: for matches cell, text, button, text it takes the button, and
    // without any actionable one the last text. As children follow their parents, a matching
    // button inside a matching cell wins over the cell.
    auto actionable = std::find_if(matches.rbegin(), matches.rend(),
                                   [](const ElementMatch& m) { return is_actionable_element(*m.node); });
    chosen = actionable != matches.rend() ? &*actionable : &matches.back();
  }
  if (!chosen) return std::nullopt;
  // If the chosen element has no usable frame the result is none; no other match is tried.
  return centre_in(*chosen->node, chosen->root_width, chosen->root_height);
}

// Gives the same position for an element already known, such as the node and root that
// element_at_reference returns.
std::optional<TapElementPoint> element_centre_in_root(const Json& node, const Json& root) {
  const Json* frame = json_member(root, "frame");
  if (!frame || !frame->is_object()) return std::nullopt;
  auto width = positive(*frame, "width"), height = positive(*frame, "height");
  if (!width || !height) return std::nullopt;
  return centre_in(node, *width, *height);
}

std::pair<double, double> oriented_tap_point(const TapElementPoint& point,
                                             std::optional<std::pair<double, double>> display_size) {
  if (display_size) {
    const bool root_landscape = point.root_height < point.root_width;
    const bool display_landscape = display_size->second < display_size->first;
    // For a 390 by 844 root on an 844 by 390 display, (0.25, 0.75) becomes (0.75, 0.25). A square
    // counts as portrait on either side, and without a display size the point stays as it is.
    if (root_landscape != display_landscape) return {point.y, point.x};
  }
  return {point.x, point.y};
}

}  // namespace kelmora::cli_output
