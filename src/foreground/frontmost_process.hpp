#pragma once
// The process that owns what a simulator shows: the "pid" of the first top-level native
// accessibility element that carries one, read first for the whole screen and then at four
// probe points on the screen's vertical centre line. Every read is of depth 0 (roots only).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/native_read.hpp"
#include "error/app_error.hpp"
#include "error/result.hpp"
#include "native/native_bridge.hpp"
#include "runtime/timer.hpp"

namespace kelmora::foreground {

using ProbePoint = native::bridge::AccessibilityPoint;
using ProbePoints = std::array<ProbePoint, 4>;

//! A process identifier, none, or a failure text.
using ProcessIdentifierResult = error::Result<std::optional<std::int64_t>, std::string>;
using ProcessIdentifierDone = std::function<void(ProcessIdentifierResult)>;

//! One native read of depth 0: the whole screen (no point) or at a point.
using RootSnapshotRead = std::function<void(std::optional<ProbePoint> point, accessibility::SnapshotDone done)>;

//! The first "pid" in `nodes` (an array), depth first, a node before its children: a JSON
//! integer of the signed 64-bit range that is at least 1 (process 0 and negative values are
//! no identifiers, and the search goes on past them).
std::optional<std::int64_t> process_identifier_in_nodes(const nlohmann::json& nodes);

//! The probe points of a display `width` × `height` pixels (the default 402 × 874 point
//! screen when either is missing, not finite or not above 0).
ProbePoints probe_points_for_display(std::optional<double> width, std::optional<double> height);
//! The probe points of the live session's display size ("displayWidth", "displayHeight").
ProbePoints probe_points_for_session_snapshot(const nlohmann::json& session_snapshot);
//! What the lookup works with; the routes' bindings give the real ones.
struct FrontmostLookup {
  RootSnapshotRead read;
  std::function<ProbePoints()> points;
  //! Runs the probes' time limits.
  runtime::After after;
  std::chrono::steady_clock::duration probe_limit = std::chrono::milliseconds(750);
};

//! The whole-screen read, then the probes when it names no process.
void frontmost_process_identifier(FrontmostLookup lookup, ProcessIdentifierDone done);
//! The probes alone: one after the other, each within 750 ms; the first identifier wins, else
//! the last failure, else none.
void frontmost_process_identifier_from_points(FrontmostLookup lookup, ProcessIdentifierDone done);

}  // namespace kelmora::foreground

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using foreground::frontmost_process_identifier;
using foreground::frontmost_process_identifier_from_points;
}  // namespace kelmora::api::routes
