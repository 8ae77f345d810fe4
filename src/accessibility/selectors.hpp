#pragma once
// Element selectors: the JSON object scripts and agents name an element with, the rule that
// matches one accessibility node against it, the walks that find the first, the n-th or all
// matches of a tree, and the compact record of a matched node. Matching never fails: a missing
// key or a value of another JSON type simply does not match.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "batch/step_payloads.hpp"
#include "json/schema.hpp"

namespace re2 {
class RE2;
}

namespace kelmora::accessibility {

// The step payloads are the batch module's, named in api::routes.
using api::routes::ElementSelectorPayload;


//! A selector ready to match: its regular expressions compiled once, per field. A pattern
//! that does not compile is compared exactly.
class ElementSelector {
 public:
  explicit ElementSelector(ElementSelectorPayload payload);
  const ElementSelectorPayload& payload() const { return payload_; }
  bool matches(const nlohmann::json& node) const;

 private:
  ElementSelectorPayload payload_;
  //! Per string field (elementType, id, text, label, value, shownText): the compiled pattern,
  //! or none for an exact comparison.
  std::array<std::shared_ptr<const re2::RE2>, 6> patterns_;
};

//! Node key groups, each searched in order.
inline constexpr std::array<std::string_view, 3> kTypeKeys = {"type", "role", "className"};
inline constexpr std::array<std::string_view, 5> kIdentifierKeys = {"AXIdentifier", "AXUniqueId", "inspectorId",
                                                                            "id", "identifier"};
inline constexpr std::array<std::string_view, 5> kLabelKeys = {"AXLabel", "label", "title", "text", "name"};
inline constexpr std::array<std::string_view, 2> kValueKeys = {"AXValue", "value"};
inline constexpr std::array<std::string_view, 2> kHintKeys = {"placeholder", "hint"};
//! What an element shows: its label keys, then its value keys, then its hint keys.
inline constexpr std::array<std::string_view, 9> kShownKeys = {"AXLabel", "label", "title",       "text", "name",
                                                               "AXValue", "value", "placeholder", "hint"};
inline constexpr std::array<std::string_view, 4> kEnabledKeys = {"enabled", "AXEnabled", "isEnabled",
                                                                         "isUserInteractionEnabled"};
inline constexpr std::array<std::string_view, 3> kCheckedKeys = {"checked", "isChecked", "AXChecked"};
inline constexpr std::array<std::string_view, 3> kFocusedKeys = {"focused", "isFocused", "AXFocused"};
inline constexpr std::array<std::string_view, 3> kSelectedKeys = {"selected", "isSelected", "AXSelected"};
inline constexpr std::array<std::string_view, 6> kCheckedWords = {"1", "true", "yes", "on", "checked", "selected"};
inline constexpr std::array<std::string_view, 5> kSelectedWords = {"selected", "1", "true", "yes", "on"};

bool element_matches_selector(const nlohmann::json& node, const ElementSelector& selector);
bool element_matches_selector(const nlohmann::json& node, const ElementSelectorPayload& selector);

//! Whether a string under one of `keys` equals `pattern` (or, with `regex`, contains a match of
//! it; a pattern that does not compile is compared exactly).
bool string_fields_match(const nlohmann::json& node, std::string_view pattern, bool regex,
                         std::span<const std::string_view> keys);
//! The first boolean among `keys` decides when it equals `wanted`; otherwise the "AXValue"
//! and "value" strings are read as state words (case-insensitive).
bool bool_or_state_fields_match(const nlohmann::json& node, bool wanted, std::span<const std::string_view> keys,
                                std::span<const std::string_view> words);

// The walks: depth-first pre-order, children in order. Results point into the walked tree.

//! The first match of the subtree, "index" ignored.
const nlohmann::json* first_matching_node(const nlohmann::json& node, const ElementSelector& selector);
//! The match whose count equals the selector's index (0 when absent); `counter` counts the
//! matches passed over and carries across the roots of a snapshot.
const nlohmann::json* indexed_matching_node(const nlohmann::json& node, const ElementSelector& selector,
                                            std::uint64_t& counter);
//! Appends every match of the subtree.
void collect_matching_nodes(const nlohmann::json& node, const ElementSelector& selector,
                            std::vector<const nlohmann::json*>& out);
//! The matches of one root's subtree that count, in walk order: every match; with "onScreen"
//! only those whose frame has an area and its centre within the root's frame (an element or a
//! root without a readable frame is not judged); with "innermost" only those holding no other
//! counted match.
std::vector<const nlohmann::json*> counted_matches(const nlohmann::json& root, const ElementSelector& selector);
//! Whether the selector narrows the matches ("onScreen" or "innermost"), so that the walks
//! go through `counted_matches`.
bool narrows_matches(const ElementSelectorPayload& selector);
//! Appends compact records of matches until `out` holds `limit`.
void collect_query_matches(const nlohmann::json& node, const ElementSelector& selector, std::size_t limit,
                           std::vector<nlohmann::json>& out);
//! With an index n: the compact record of match n across the roots; without: the first match
//! whole, with its subtree. None when "roots" is not an array or nothing matches.
std::optional<nlohmann::json> first_matching_element(const nlohmann::json& snapshot, const ElementSelector& selector);
std::optional<nlohmann::json> first_matching_element(const nlohmann::json& snapshot, const ElementSelectorPayload& selector);
//! The query step's matches: compact records over the roots in order, at most `limit`.
std::vector<nlohmann::json> collect_snapshot_query_matches(const nlohmann::json& snapshot, const ElementSelector& selector,
                                                           std::size_t limit);

//! "role", "id", "label", "value", "frame" (or "frameInScreen") and non-empty "children".
nlohmann::json compact_accessibility_node(const nlohmann::json& node);
//! {"roots": compact roots, "source": the snapshot's source or null}.
nlohmann::json compact_accessibility_snapshot(const nlohmann::json& snapshot);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::element_matches_selector;
using accessibility::string_fields_match;
using accessibility::bool_or_state_fields_match;
using accessibility::first_matching_node;
using accessibility::indexed_matching_node;
using accessibility::collect_matching_nodes;
using accessibility::collect_query_matches;
using accessibility::first_matching_element;
using accessibility::compact_accessibility_node;
using accessibility::compact_accessibility_snapshot;
}  // namespace kelmora::api::routes
