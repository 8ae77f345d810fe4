#pragma once
// The in-app inspector's own view hierarchy in the accessibility node format, so selectors,
// taps, waits and the command line treat in-app trees like native ones. Pure: a new node is
// built from the agent's, recursively.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::accessibility {

//! One agent node as an accessibility node; every descendant gets the same `pid`. A value that
//! is not an object becomes {"type": "View", "title": "Invalid inspector node", "children": []}.
nlohmann::json normalize_inspector_node(const nlohmann::json& node, std::optional<std::int64_t> pid);

//! Copies `key` from the agent node `from` (an object) into `out` when present, whatever its value.
void copy_optional_field(const nlohmann::json& from, nlohmann::json& out, std::string_view key);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::normalize_inspector_node;
using accessibility::copy_optional_field;
}  // namespace kelmora::api::routes
