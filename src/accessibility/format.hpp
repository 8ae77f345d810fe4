#pragma once
// The operations on whole accessibility snapshots that every reading path shares: depth
// trimming, source metadata and the snapshot without elements.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::accessibility {

//! Cuts the subtree of `node` (at `depth`) below `limit`: a node at the limit gets
//! "children": []; non-objects and non-array "children" above the limit are left alone.
void trim_node_depth(nlohmann::json& node, std::size_t depth, std::size_t limit);

//! `trim_node_depth` from depth 0 for every element of the snapshot's "roots".
void trim_roots(nlohmann::json& snapshot, std::size_t limit);

//! Sets "availableSources" and, with a reason, "fallbackReason" (and "fallbackSource":
//! "native-ax" when the snapshot's source is "native-ax"). A non-object passes unchanged.
nlohmann::json attach_tree_metadata(nlohmann::json snapshot, const std::vector<std::string>& available_sources,
                                    const std::optional<std::string>& fallback_reason);

//! {"roots": [], "source": `source`} with the metadata.
nlohmann::json empty_accessibility_tree(std::string_view source, const std::vector<std::string>& available_sources,
                                        const std::optional<std::string>& fallback_reason);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::trim_node_depth;
using accessibility::attach_tree_metadata;
using accessibility::empty_accessibility_tree;
}  // namespace kelmora::api::routes
