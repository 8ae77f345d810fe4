/*
 * Edits accessibility snapshots held as JSON. Trimming walks from the roots down and changes the
 * tree in place, while the metadata functions take a snapshot by value and return the extended
 * one; the empty tree is built through the same metadata step, so it carries the same fields as a
 * real snapshot.
 */
#include "accessibility/format.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::accessibility {

using Json = nlohmann::json;

void trim_node_depth(Json& node, std::size_t depth, std::size_t limit) {
  if (!node.is_object()) return;
  // With limit 1, a root at depth 0 keeps its children and each of those gets an empty list; limit
  // 0 empties the roots themselves. The key is written even on a node that had none.
  if (depth >= limit) {
    node["children"] = Json::array();
    return;
  }
  auto it = node.find("children");
  if (it == node.end() || !it->is_array()) return;
  for (auto& child : *it) trim_node_depth(child, depth + 1, limit);
}

void trim_roots(Json& snapshot, std::size_t limit) {
  if (!snapshot.is_object()) return;
  auto it = snapshot.find("roots");
  if (it == snapshot.end() || !it->is_array()) return;
  for (auto& root : *it) trim_node_depth(root, 0, limit);
}

Json attach_tree_metadata(Json snapshot, const std::vector<std::string>& available_sources,
                          const std::optional<std::string>& fallback_reason) {
  if (!snapshot.is_object()) return snapshot;
  snapshot["availableSources"] = available_sources;
  // Without a reason the snapshot is not a fallback, so neither fallback field is added.
  if (!fallback_reason) return snapshot;
  snapshot["fallbackReason"] = *fallback_reason;
  if (auto it = snapshot.find("source"); it != snapshot.end() && it->is_string() && *it == "native-ax")
    snapshot["fallbackSource"] = "native-ax";
  return snapshot;
}

Json empty_accessibility_tree(std::string_view source, const std::vector<std::string>& available_sources,
                              const std::optional<std::string>& fallback_reason) {
  Json snapshot = {{"roots", Json::array()}, {"source", std::string(source)}};
  return attach_tree_metadata(std::move(snapshot), available_sources, fallback_reason);
}

}  // namespace kelmora::accessibility
