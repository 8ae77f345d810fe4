#pragma once
// The command line's renderings of an accessibility snapshot: pretty JSON as received, one
// compact JSON line of compacted nodes, and the agent outline, one line per element with its
// reference "@eN" (depth-first pre-order across all roots, from 1) for `tap @eN`.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/value_sets.hpp"

namespace kelmora::cli {

//! Runs of Unicode white space become one blank; none is left at either end.
std::string compact_text(std::string_view text);

//! A frame number: "390" without a fraction, else one decimal ("20.5"); "?" for a non-number.
std::string frame_value(const nlohmann::json& value);

//! Copies `source[from_key]` to `target[to_key]` when it is present and not null.
void copy_json_field_as(const nlohmann::json& source, nlohmann::json& target, std::string_view from_key,
                        std::string_view to_key);

//! The node's role, id, label, value (trimmed texts from their alias keys), frame as [x, y,
//! width, height] rounded to one decimal, "hidden": true, "enabled": false, actions,
//! sourceLocation and compacted children, each only when the node has it. Always an object.
nlohmann::json compact_accessibility_node(const nlohmann::json& node);

//! {"source" ("unknown" when absent), "roots" (compacted)} and the fallback keys when present.
nlohmann::json compact_accessibility_snapshot(const nlohmann::json& snapshot);

//! Appends the line of `node` at `depth`, numbered `counter` (then incremented), and then the
//! lines of its children, depth first.
void render_agent_node(const nlohmann::json& node, std::size_t depth, std::vector<std::string>& lines,
                       std::uint64_t& counter);

//! The whole outline: "source:", "available:" and "fallback:" lines, then the node lines, each
//! ended by a line break.
std::string agent_outline(const nlohmann::json& snapshot);

//! The text `describe` prints for `format`, final line break included.
std::string describe_ui_text(const nlohmann::json& snapshot, DescribeFormat format);

//! `describe_ui_text` on standard output.
void print_describe_ui(const nlohmann::json& snapshot, DescribeFormat format);

}  // namespace kelmora::cli
