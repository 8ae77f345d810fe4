#pragma once
// The command line's renderings of an accessibility snapshot: pretty JSON as received, one
// compact JSON line of compacted nodes, and the agent outline, one line per element with its
// reference "@eN" for `tap @eN`. References number the whole tree (depth-first pre-order across
// all roots, from 1), also where the outline shows only the interactive elements or the
// elements down to a depth, so one element has one reference in every outline of a tree.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/value_sets.hpp"

namespace kelmora::cli_output {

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

//! What the agent outline shows of the whole tree it is given.
struct AgentOutlineForm {
  //! "@eN" before each element; without them the outline says that it has none.
  bool references = true;
  //! Only the elements of the interactive form (interactive ones and their ancestors).
  bool interactive_only = false;
  //! Only the elements down to this depth (roots at 0).
  std::optional<std::size_t> max_depth;
};

//! The header line of an outline without references.
inline constexpr std::string_view kNoReferencesLine =
    "references: none (`tap @eN` takes the references of the device's own tree: describe without --point or "
    "--source)";

//! The whole outline: "source:", "available:" and "fallback:" lines, then the node lines, each
//! ended by a line break.
std::string agent_outline(const nlohmann::json& snapshot, const AgentOutlineForm& form = {});

//! The element that "@e{reference}" names in `snapshot`, and the root it is under.
struct ReferencedElement {
  const nlohmann::json* node;
  const nlohmann::json* root;
};
std::optional<ReferencedElement> element_at_reference(const nlohmann::json& snapshot, std::uint64_t reference);
//! How many references the outline of `snapshot` numbers.
std::uint64_t element_count(const nlohmann::json& snapshot);

//! The text `describe` prints for `format`, final line break included.
std::string describe_ui_text(const nlohmann::json& snapshot, cli::DescribeFormat format,
                             const AgentOutlineForm& form = {});

//! `describe_ui_text` on standard output.
void print_describe_ui(const nlohmann::json& snapshot, cli::DescribeFormat format, const AgentOutlineForm& form = {});

}  // namespace kelmora::cli_output
