/*
 * Tests JSON accessibility nodes against a selector and walks trees for the ones it names. A
 * selector compiles its patterns when built, and the recursive walks then ask `matches` about one
 * node at a time. The snapshot functions loop over "roots"; the single-element search picks its
 * walk by whether the selector narrows its matches, has an index, or neither. Walks that return
 * pointers point into the caller's JSON, which must stay alive and unchanged while they are used;
 * compact records are copies.
 */
#include "accessibility/selectors.hpp"

#include <limits>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "accessibility/snapshot.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::accessibility {

using Json = nlohmann::json;

namespace {

// Null means a missing key or a node that is not an object. A key holding JSON null is present and
// gives a valid pointer, so callers still check the type.
const Json* find_member(const Json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

const Json* children_of(const Json& node) {
  const Json* children = find_member(node, "children");
  return children && children->is_array() ? children : nullptr;
}

// Gives null for a pattern RE2 rejects, which callers take as a cue to compare exactly. Logging is
// off because RE2 would otherwise write an error for each bad pattern.
std::shared_ptr<const re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(pattern, options);
  if (!compiled->ok()) return nullptr;
  return compiled;
}

// A string field against its key group: a search with `pattern` when there is one, else exact.
bool string_field_matches(const Json& node, const std::string& wanted, const re2::RE2* pattern,
                          std::span<const std::string_view> keys) {
  // A string that fails does not end the search: {"label": "A", "title": "B"} matches a wanted "B"
  // through its second key.
  for (auto key : keys) {
    const Json* v = find_member(node, key);
    if (!v || !v->is_string()) continue;
    const auto& text = v->get_ref<const std::string&>();
    if (pattern ? re2::RE2::PartialMatch(text, *pattern) : text == wanted) return true;
  }
  return false;
}

// Here the first boolean decides, unlike the string search: {"enabled": false, "AXEnabled": true}
// does not match true. A node with no boolean under these keys matches neither true nor false.
bool plain_bool_matches(const Json& node, bool wanted, std::span<const std::string_view> keys) {
  for (auto key : keys) {
    const Json* v = find_member(node, key);
    if (v && v->is_boolean()) return v->get<bool>() == wanted;
  }
  return false;
}

// Compares the whole text, so "ON" is a state word when "on" is listed, but "only" is not.
bool is_state_word(std::string_view text, std::span<const std::string_view> words) {
  for (auto word : words)
    if (text::equals_ignoring_ascii_case(text, word)) return true;
  return false;
}

// Ties a selector member to the node keys it searches. A field's position in `kStringFields` is
// also its slot in `patterns_`, so the table and that array must keep the same size and order.
struct Field {
  const std::optional<std::string> ElementSelectorPayload::*member;
  std::span<const std::string_view> keys;
};
// The string fields in the order they are tested.
constexpr std::array<Field, 6> kStringFields = {{
    {&ElementSelectorPayload::element_type, kTypeKeys},
    {&ElementSelectorPayload::id, kIdentifierKeys},
    {&ElementSelectorPayload::text, kLabelKeys},
    {&ElementSelectorPayload::label, kLabelKeys},
    {&ElementSelectorPayload::value, kValueKeys},
    {&ElementSelectorPayload::shown_text, kShownKeys},
}};

struct FrameRect {
  double x, y, width, height;
};

//! "frame", else "frameInScreen", when its four members are numbers.
std::optional<FrameRect> frame_rect(const Json& node) {
  const Json* frame = find_member(node, "frame");
  // Consulted only when "frame" is absent; a "frame" with unreadable members yields none instead
  // of falling back.
  if (!frame) frame = find_member(node, "frameInScreen");
  if (!frame || !frame->is_object()) return std::nullopt;
  FrameRect r{};
  double* out[] = {&r.x, &r.y, &r.width, &r.height};
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const Json* v = find_member(*frame, keys[i]);
    if (!v || !v->is_number()) return std::nullopt;
    *out[i] = v->get<double>();
  }
  return r;
}

// Lacking evidence counts as shown: without a readable screen or node frame the node passes.
bool shows_on(const Json& node, const std::optional<FrameRect>& screen) {
  if (!screen) return true;
  const auto r = frame_rect(node);
  if (!r) return true;
  if (!(r->width > 0 && r->height > 0)) return false;
  // The right and bottom edges lie outside: on a screen from x 0 with width 390, a node at x 380
  // with width 20 has its centre at 390 and is out, while width 18 puts it at 389 and in.
  const double cx = r->x + r->width / 2, cy = r->y + r->height / 2;
  return cx >= screen->x && cx < screen->x + screen->width && cy >= screen->y && cy < screen->y + screen->height;
}

//! Appends the counted matches of the subtree; true when it appended any.
bool collect_counted(const Json& node, const ElementSelector& selector, const std::optional<FrameRect>& screen,
                     std::vector<const Json*>& out) {
  const bool innermost = selector.payload().innermost.value_or(false);
  // A node that does not count still has its children walked, so an off-screen container does not
  // hide a visible child.
  const bool counts = selector.matches(node) && shows_on(node, screen);
  // A counted match stands before its subtree's matches; with "innermost" it gives way to them.
  const std::size_t at = out.size();
  if (counts) out.push_back(&node);
  bool inner = false;
  if (const Json* children = children_of(node)) {
    // The call stands left of `||` so that it runs for every child; the other way round, siblings
    // after the first hit would be skipped.
    for (const auto& child : *children) inner = collect_counted(child, selector, screen, out) || inner;
  }
  // `at` still names this node, because its descendants only touched entries behind it. With A
  // holding B and both counted, [A, B] becomes [B].
  if (counts && innermost && inner) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
  // True even when this node gave way, so the ancestors above it give way as well.
  return counts || inner;
}

// Returns whether `out` is full. The limit covers everything already in `out`, so one vector can
// be carried across several roots; a limit of 0 adds nothing.
bool collect_query(const Json& node, const ElementSelector& selector, std::size_t limit, std::vector<Json>& out) {
  if (out.size() >= limit) return true;
  // The walk goes on below a match, so a nested match gets its own record besides appearing inside
  // its parent's.
  if (selector.matches(node)) out.push_back(compact_accessibility_node(node));
  if (const Json* children = children_of(node)) {
    for (const auto& child : *children) {
      collect_query(child, selector, limit, out);
      if (out.size() >= limit) return true;
    }
  }
  return out.size() >= limit;
}

}  // namespace

ElementSelector::ElementSelector(ElementSelectorPayload payload) : payload_(std::move(payload)) {
  // Reads `payload_`, as the parameter has been moved from by now.
  if (!payload_.regex.value_or(false)) return;
  for (std::size_t i = 0; i < kStringFields.size(); ++i) {
    const auto& wanted = payload_.*kStringFields[i].member;
    // A rejected pattern leaves the slot null: "a(" then matches only the exact text "a(".
    if (wanted) patterns_[i] = compile(*wanted);
  }
}

bool ElementSelector::matches(const Json& node) const {
  const auto& s = payload_;
  // Nothing to test, so the node a walk starts from is itself the first match.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < kStringFields.size(); ++i) {
    const auto& wanted = s.*kStringFields[i].member;
    // Every given field must hold, while within a field one matching key is enough.
    if (wanted && !string_field_matches(node, *wanted, patterns_[i].get(), kStringFields[i].keys)) return false;
  }
  if (s.enabled && !plain_bool_matches(node, *s.enabled, kEnabledKeys)) return false;
  // Checked and selected may also be read from value strings; enabled and focused accept booleans
  // only.
  if (s.checked && !bool_or_state_fields_match(node, *s.checked, kCheckedKeys, kCheckedWords)) return false;
  if (s.focused && !plain_bool_matches(node, *s.focused, kFocusedKeys)) return false;
  if (s.selected && !bool_or_state_fields_match(node, *s.selected, kSelectedKeys, kSelectedWords)) return false;
  return true;
}

bool element_matches_selector(const Json& node, const ElementSelector& selector) { return selector.matches(node); }

bool element_matches_selector(const Json& node, const ElementSelectorPayload& selector) {
  // Compiles the patterns anew on each call; to test many nodes, build one `ElementSelector` and
  // reuse it.
  return ElementSelector(selector).matches(node);
}

bool string_fields_match(const Json& node, std::string_view pattern, bool regex, std::span<const std::string_view> keys) {
  const std::string wanted(pattern);
  std::shared_ptr<const re2::RE2> compiled = regex ? compile(wanted) : nullptr;
  return string_field_matches(node, wanted, compiled.get(), keys);
}

bool bool_or_state_fields_match(const Json& node, bool wanted, std::span<const std::string_view> keys,
                                std::span<const std::string_view> words) {
  for (auto key : keys) {
    const Json* v = find_member(node, key);
    if (!v || !v->is_boolean()) continue;
    if (v->get<bool>() == wanted) return true;
    // A boolean that disagrees ends the key search but not the test: {"checked": false, "value":
    // "1"} still matches true through its value.
    break;
  }
  for (auto key : {"AXValue", "value"}) {
    const Json* v = find_member(node, key);
    if (!v || !v->is_string()) continue;
    // With `wanted` false a string outside the words matches, such as "0"; with no string at all
    // the answer is false either way.
    if (is_state_word(v->get_ref<const std::string&>(), words) == wanted) return true;
  }
  return false;
}

const Json* first_matching_node(const Json& node, const ElementSelector& selector) {
  if (selector.matches(node)) return &node;
  if (const Json* children = children_of(node)) {
    for (const auto& child : *children)
      if (const Json* found = first_matching_node(child, selector)) return found;
  }
  return nullptr;
}

const Json* indexed_matching_node(const Json& node, const ElementSelector& selector, std::uint64_t& counter) {
  if (selector.matches(node)) {
    // Start `counter` at 0 for a snapshot: with index 2, two matches raise it to 2 and the third
    // is returned.
    if (counter == selector.payload().index.value_or(0)) return &node;
    ++counter;
  }
  if (const Json* children = children_of(node)) {
    for (const auto& child : *children)
      if (const Json* found = indexed_matching_node(child, selector, counter)) return found;
  }
  return nullptr;
}

void collect_matching_nodes(const Json& node, const ElementSelector& selector, std::vector<const Json*>& out) {
  if (selector.matches(node)) out.push_back(&node);
  if (const Json* children = children_of(node)) {
    for (const auto& child : *children) collect_matching_nodes(child, selector, out);
  }
}

std::vector<const Json*> counted_matches(const Json& root, const ElementSelector& selector) {
  std::vector<const Json*> out;
  std::optional<FrameRect> screen;
  // The root's own frame serves as the screen; left empty, it makes `shows_on` pass each node.
  if (selector.payload().on_screen.value_or(false)) screen = frame_rect(root);
  collect_counted(root, selector, screen, out);
  return out;
}

bool narrows_matches(const ElementSelectorPayload& selector) {
  return selector.on_screen.value_or(false) || selector.innermost.value_or(false);
}

void collect_query_matches(const Json& node, const ElementSelector& selector, std::size_t limit, std::vector<Json>& out) {
  collect_query(node, selector, limit, out);
}

std::optional<Json> first_matching_element(const Json& snapshot, const ElementSelector& selector) {
  const Json* roots = find_member(snapshot, "roots");
  if (!roots || !roots->is_array()) return std::nullopt;
  if (narrows_matches(selector.payload())) {
    // The index counts across the roots; without one the first counted match is the answer.
    const auto index = selector.payload().index;
    std::uint64_t seen = 0;
    for (const auto& root : *roots) {
      // The pointers lead into `snapshot`, not into the temporary vector, so copying from them
      // here is sound.
      for (const Json* match : counted_matches(root, selector)) {
        if (!index) return *match;
        // Compared before it is raised: for index 1 the first match tests 0 and the second tests
        // 1.
        if (seen++ == *index) return compact_accessibility_node(*match);
      }
    }
    return std::nullopt;
  }
  if (auto index = selector.payload().index) {
    // An index past what a vector can hold can never be reached.
    if (*index >= std::numeric_limits<std::size_t>::max()) return std::nullopt;
    // The check above keeps `n + 1` below from wrapping round to 0.
    const std::size_t n = static_cast<std::size_t>(*index);
    std::vector<Json> records;
    for (const auto& root : *roots) {
      if (records.size() > n) break;
      // Match n is the (n + 1)th, so index 2 needs three records; `records` is shared by the
      // roots, which makes the count run across them.
      collect_query_matches(root, selector, n + 1, records);
    }
    if (records.size() > n) return std::move(records[n]);
    return std::nullopt;
  }
  for (const auto& root : *roots)
    if (const Json* found = first_matching_node(root, selector)) return *found;
  return std::nullopt;
}

std::optional<Json> first_matching_element(const Json& snapshot, const ElementSelectorPayload& selector) {
  return first_matching_element(snapshot, ElementSelector(selector));
}

std::vector<Json> collect_snapshot_query_matches(const Json& snapshot, const ElementSelector& selector, std::size_t limit) {
  std::vector<Json> out;
  const Json* roots = find_member(snapshot, "roots");
  if (!roots || !roots->is_array()) return out;
  for (const auto& root : *roots) {
    // Spares the remaining roots once the limit is met; `out` is never longer than `limit`.
    if (out.size() >= limit) break;
    collect_query_matches(root, selector, limit, out);
  }
  return out;
}

Json compact_accessibility_node(const Json& node) {
  Json out = Json::object();
  accessibility::insert_string_alias(node, out, "role", kTypeKeys);
  accessibility::insert_string_alias(node, out, "id", kIdentifierKeys);
  accessibility::insert_string_alias(node, out, "label", kLabelKeys);
  accessibility::insert_string_alias(node, out, "value", kValueKeys);
  // Either source key is stored as "frame", so readers of a record need look under one name only.
  // The value is copied whatever its type.
  if (const Json* frame = find_member(node, "frame")) out["frame"] = *frame;
  else if (const Json* screen = find_member(node, "frameInScreen")) out["frame"] = *screen;
  // A leaf gets no "children" key at all, so readers must not expect an empty array.
  if (const Json* children = children_of(node); children && !children->empty()) {
    Json compact = Json::array();
    // Keeps the whole subtree, whether or not the children match a selector.
    for (const auto& child : *children) compact.push_back(compact_accessibility_node(child));
    out["children"] = std::move(compact);
  }
  return out;
}

Json compact_accessibility_snapshot(const Json& snapshot) {
  // Stays an empty array when the snapshot has no "roots" array, so the result can be iterated
  // without a check.
  Json roots = Json::array();
  if (const Json* given = find_member(snapshot, "roots"); given && given->is_array()) {
    for (const auto& root : *given) roots.push_back(compact_accessibility_node(root));
  }
  const Json* source = find_member(snapshot, "source");
  return {{"roots", std::move(roots)}, {"source", source ? *source : Json(nullptr)}};
}

}  // namespace kelmora::accessibility
