#pragma once
// Reading accessibility nodes the same way for every source: element states that a source may
// set on the node or group in its "accessibility" or "control" object, and the interactive
// form of a snapshot (the elements a user can act on, with the ancestors that lead to them).
#include <initializer_list>
#include <span>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::accessibility {

//! The boolean under the first key that holds one: each key on the node, then in its
//! "accessibility" object, then in its "control" object. Non-boolean values are passed over.
std::optional<bool> bool_field(const nlohmann::json& node, std::initializer_list<std::string_view> keys);

//! Whether an action name means the user can act on the element: any name but the empty one
//! and "describe", "highlight", "getproperties", "get_properties" (trimmed, ASCII case folded).
bool action_looks_interactive(std::string_view action);

//! Whether the interactive form keeps the node: a visible interactive node, or an ancestor of one.
bool in_interactive_form(const nlohmann::json& node);

//! The snapshot with "roots" filtered to interactive nodes and their ancestors, and
//! "interactiveOnly": true; every other envelope key is kept. A new value.
nlohmann::json interactive_accessibility_snapshot(const nlohmann::json& snapshot);

//! Stores under `key` in `target` the first string among the node's `aliases` that is not blank,
//! trimmed of Unicode white space; `target` stays as it is when none qualifies.
void insert_string_alias(const nlohmann::json& node, nlohmann::json& target, std::string_view key,
                         std::span<const std::string_view> aliases);

}  // namespace kelmora::accessibility
