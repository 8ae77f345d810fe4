#pragma once
// The accessibility module's interfaces built from the service's state: the native reads, the
// tree reads and clock of waits, the device side of taps, and the warm-up's session and reads.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "accessibility/native_read.hpp"
#include "accessibility/tap.hpp"
#include "accessibility/tree_read.hpp"
#include "accessibility/wait.hpp"
#include "accessibility/warmup.hpp"
#include "app_state/app_state.hpp"

namespace kelmora::api::routes {

//! The state's runtime, blocking pool and metrics.
//! `deadline`: when the request that reads must be done (none: 8 s after each read starts).
accessibility::NativeSnapshotReads native_snapshot_reads(
    const AppState& state, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

//! The state's native reads and snapshot cache, the in-app agent in front through the inspector
//! client's discovery and the hub, and the Android tree on the blocking pool.
accessibility::TreeReads accessibility_tree_reads(const AppState& state);

// The tree reads of the accessibility module on the state's own.
void cached_accessibility_tree_value(const AppState& state, accessibility::AccessibilityTreeRequest request,
                                     accessibility::TreeDone done);
void refresh_accessibility_tree_value(const AppState& state, accessibility::AccessibilityTreeRequest request,
                                      accessibility::TreeDone done);
void accessibility_tree_value(const AppState& state, accessibility::AccessibilityTreeRequest request,
                              accessibility::TreeDone done);
void cached_accessibility_tree_value(const AppState& state, accessibility::AccessibilityTreeRequest request,
                                     accessibility::SnapshotDone done);
void refresh_accessibility_tree_value(const AppState& state, accessibility::AccessibilityTreeRequest request,
                                      accessibility::SnapshotDone done);
void accessibility_tree_value(const AppState& state, accessibility::AccessibilityTreeRequest request,
                              accessibility::SnapshotDone done);
void native_ax_accessibility_tree_value(const AppState& state, std::string udid,
                                        std::optional<std::size_t> effective_depth, bool include_hidden,
                                        bool interactive_only, accessibility::NativeTreeDone done);

//! The cached and fresh tree reads of the device, on the runtime's clock and timer; the waits
//! on them end with `step_stopped_error` once `stop` stops.
accessibility::AccessibilityWaitReads accessibility_wait_reads(const AppState& state, std::string udid,
                                                               std::stop_token stop = {});

void wait_for_snapshot_match(const AppState& state, std::string udid, const WaitForPayload& payload,
                             accessibility::TreeDone done);

//! The device's snapshot cache, and its touch: the Android bridge for an emulator, the native
//! tap for a simulator. Its touches end early (the touch lifted) once `stop` stops.
accessibility::TapDevice tap_device(const AppState& state, std::string udid, std::stop_token stop = {});

void perform_tap_payload(const AppState& state, std::string udid, const TapElementPayload& payload,
                         accessibility::TapDone done, std::stop_token stop = {});

//! The state's cache, sessions, pool and timer, and the native tree read with source discovery.
accessibility::WarmupDevice warmup_device(const AppState& state, std::string udid);
void spawn_accessibility_warmup(const AppState& state, std::string udid);
void warm_accessibility_cache(const AppState& state, std::string udid, std::uint64_t generation, std::function<void()> done);

}  // namespace kelmora::api::routes
