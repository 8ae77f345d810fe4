#pragma once
// Element selectors of the command line against accessibility nodes: the match rule (element
// type, then the first of id, label and value, compared exactly), the walks over a tree, and
// the element a selector taps in a native snapshot with its point in 0..1 of its root.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"

namespace kelmora::cli_output {

//! The member `key` of `node`; none when `node` is not an object or lacks it.
const nlohmann::json* json_member(const nlohmann::json& node, std::string_view key);

//! A matching node with the size of the root it was found under.
struct ElementMatch {
  const nlohmann::json* node = nullptr;
  double root_width = 0;
  double root_height = 0;
};

//! "type" (else "role") equal to the element type ignoring ASCII case, then the first given of
//! id, label and value equal byte for byte to one of its keys; "index" takes no part.
bool element_matches(const nlohmann::json& node, const cli::SelectorArgs& selector);

//! Appends every match of the subtree in depth-first pre-order.
void collect_matching_elements(const nlohmann::json& node, const cli::SelectorArgs& selector,
                               std::vector<ElementMatch>& matches, double root_width, double root_height);

bool node_contains_matching_element(const nlohmann::json& node, const cli::SelectorArgs& selector);

//! Its "type" and "role", lower-cased, name a button, text field, switch, link or cell.
bool is_actionable_element(const nlohmann::json& node);

//! Where a selector taps in a snapshot: the centre of the chosen element in 0..1 of its root,
//! and the root's size.
struct TapElementPoint {
  double x = 0;
  double y = 0;
  double root_width = 0;
  double root_height = 0;
};

//! The match at the selector's index across all roots, else the last actionable match, else
//! the last match; none when a root lacks a positive frame size or the chosen node a frame.
std::optional<TapElementPoint> find_tap_element_point(const nlohmann::json& snapshot,
                                                      const cli::SelectorArgs& selector);

//! The centre of the node's "frame" in 0..1 of the size of the root's "frame"; none when either
//! lacks a positive size or the node its position.
std::optional<TapElementPoint> element_centre_in_root(const nlohmann::json& node, const nlohmann::json& root);

//! The point, with x and y swapped when the display's orientation (landscape: height below
//! width) differs from the root's.
std::pair<double, double> oriented_tap_point(const TapElementPoint& point,
                                             std::optional<std::pair<double, double>> display_size);

}  // namespace kelmora::cli_output
