#pragma once
// GET /api/simulators/{udid}/accessibility-point: the element under a point of the screen, as a
// snapshot whose one root is that element. A simulator is asked for a native hit test first;
// when that answer looks unreliable (a small root in the top-left corner, or one the point lies
// beyond) the whole tree is read and searched. An Android emulator's tree is always searched.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foreground/frontmost_process.hpp"
#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

struct AccessibilityPointQuery {
  double x = 0;
  double y = 0;
  std::optional<std::uint64_t> max_depth;
};

//! The deepest node of `node`'s subtree whose frame ("frame", else "frameInScreen") holds the
//! point, the left and top edges belonging to it and the right and bottom ones not; later
//! children first, so among overlapping siblings the one drawn on top wins. A node with
//! neither key is transparent: only its children can be the answer. A node that is missed, or
//! whose frame is unreadable or empty, hides its subtree.
const nlohmann::json* deepest_node_at_point(const nlohmann::json& node, double x, double y);

//! {"roots": [the node at the point, without "children"]} plus the tree's "source",
//! "availableSources", "requestedSource", "fallbackReason", "inspector" and "includeHidden"
//! where it has them. `NotFound` "Accessibility snapshot does not contain roots." or "No
//! accessibility element contains the point.".
error::AppResult<nlohmann::json> accessibility_point_snapshot(const nlohmann::json& snapshot, double x, double y);

//! Whether a hit test's answer is replaced by a search of the whole tree: one root, with a
//! readable frame at most 64 from the top-left corner and not empty, that is small (at most
//! 240 × 240) or that the point lies beyond.
bool hit_test_needs_tree_search(const nlohmann::json& hit_test, double x, double y);

//! The reads of the point route; `accessibility_point_reads(state, udid)` gives the real ones.
struct AccessibilityPointReads {
  //! The native read with its retries, interactive-only off.
  std::function<void(std::optional<foreground::ProbePoint> point, std::optional<std::uint64_t> max_depth, accessibility::SnapshotDone done)> native;
  //! The Android emulator's tree, without a depth limit.
  std::function<void(accessibility::SnapshotDone done)> android;
};

AccessibilityPointReads accessibility_point_reads(const AppState& state, std::string udid);

//! The route's answer for `udid`: `BadRequest` "`x` and `y` must be finite non-negative
//! numbers." before any read; the reads' errors unchanged.
void accessibility_point_value(const AccessibilityPointReads& reads, std::string udid, AccessibilityPointQuery query,
                               accessibility::SnapshotDone done);

//! Query reading: "x" and "y" (numbers, required), "maxDepth" (unsigned); the HTTP layer's
//! 400 for a query that does not read.
void accessibility_point(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
