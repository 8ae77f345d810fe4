/*
 * Connects the accessibility module to the service's state. Builder functions pack the state's
 * runtime, pool, cache and inspector access into the structs of callbacks the module works with;
 * thin overloads taking an AppState build such a struct and pass it to the overload of the same
 * name that takes it. The callbacks can run after the builder has returned, so they capture copies
 * of the state, the cache or the udid, not the caller's references. The builders for waits and
 * warm-ups read the runtime's clock or timer at once, so the state must have a runtime by then.
 */
#include "api/routes/accessibility_bindings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "accessibility/runtime.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "android/device_jobs.hpp"
#include "api/routes/accessibility_point.hpp"
#include "api/routes/inspector_bindings.hpp"
#include "control/scroll_input.hpp"
#include "control/step_jobs.hpp"
#include "inspector_client/hierarchy.hpp"

namespace kelmora::api::routes {

using Json = nlohmann::json;
using accessibility::AccessibilityTreeRequest;
using accessibility::AccessibilityWaitReads;
using accessibility::NativeTreeDone;
using accessibility::SnapshotDone;
using accessibility::TapDevice;
using accessibility::TapDone;
using accessibility::TapPoint;
using accessibility::TreeDone;
using accessibility::TreeReadOptions;
using accessibility::WarmupDevice;

// Fills the struct by position, so the values must stay in the order of its fields. An absent
// deadline is passed on as absent; it is not replaced by a time here.
accessibility::NativeSnapshotReads native_snapshot_reads(const AppState& state,
                                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  return {state.accessibility_runtime, state.blocking_pool, state.metrics, deadline};
}

accessibility::TreeReads accessibility_tree_reads(const AppState& state) {
  // The two callbacks are assigned by name below, since each needs its own copy of the state.
  accessibility::TreeReads reads{state.accessibility_runtime, state.blocking_pool, state.metrics,
                                 state.accessibility_cache, {}, {}};
  // The caller hands in the runtime that the discovery is to use, which may differ from the
  // state's own, for example one with a tighter limit on its native reads.
  reads.in_app_agent = [state](std::shared_ptr<const accessibility::AccessibilityRuntime> runtime, std::string udid,
                               accessibility::InAppAgentDone done) {
    // A second copy takes the caller's runtime; the captured state is const inside this lambda and
    // stays as it was for later calls.
    AppState bounded = state;
    bounded.accessibility_runtime = std::move(runtime);
    inspector_session_for_state(
        bounded, std::move(udid),
        [state, done = std::move(done)](error::Result<inspector_client::InspectorSession, std::string> found) {
          if (!found.ok()) return done(std::move(found).error());
          // Shared because the `hierarchy` callback below outlives this one and may be copied or
          // called more than once, each time needing the same session.
          auto session = std::make_shared<inspector_client::InspectorSession>(std::move(found).value());
          accessibility::InAppAgent agent{session->available_sources, {}};
          // Works on the captured state, not on `bounded`: it needs the inspectors and the session
          // found, while the caller's runtime served the discovery.
          agent.hierarchy = [state, session](std::optional<std::size_t> max_depth, bool uikit, bool include_hidden,
                                             bool interactive_only,
                                             std::function<void(error::Result<Json, std::string>)> done) {
            run_in_app_inspector_hierarchy(state.inspectors, *session, max_depth, uikit, include_hidden,
                                           interactive_only, std::move(done));
          };
          done(std::move(agent));
        });
  };
  reads.android = [state](std::string udid, std::optional<std::uint64_t> max_depth, SnapshotDone done) {
    android::android_accessibility_tree(*state.blocking_pool, udid, max_depth, std::move(done));
  };
  return reads;
}

// The type of the first argument picks the overload: with a TreeReads the call goes to the
// module's function and does not come back here. The same holds for the forwarding functions that
// follow.
void cached_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done) {
  cached_accessibility_tree_value(accessibility_tree_reads(state), std::move(request), std::move(done));
}

void refresh_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done) {
  refresh_accessibility_tree_value(accessibility_tree_reads(state), std::move(request), std::move(done));
}

void accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done) {
  accessibility_tree_value(accessibility_tree_reads(state), std::move(request), std::move(done));
}

void cached_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done) {
  cached_accessibility_tree_value(accessibility_tree_reads(state), std::move(request), std::move(done));
}

void refresh_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done) {
  refresh_accessibility_tree_value(accessibility_tree_reads(state), std::move(request), std::move(done));
}

void accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done) {
  accessibility_tree_value(accessibility_tree_reads(state), std::move(request), std::move(done));
}

// Needs no error path of its own: NativeTreeDone takes a tree read, not a result that may hold an
// error.
void native_ax_accessibility_tree_value(const AppState& state, std::string udid, std::optional<std::size_t> effective_depth,
                                        bool include_hidden, bool interactive_only, NativeTreeDone done) {
  native_ax_accessibility_tree_value(accessibility_tree_reads(state), std::move(udid), effective_depth, include_hidden,
                                     interactive_only, std::move(done));
}

AccessibilityPointReads accessibility_point_reads(const AppState& state, std::string udid) {
  AccessibilityPointReads reads;
  // Each call builds fresh native reads with no deadline of the request's, so the hit test and a
  // later tree search do not share one time bound.
  reads.native = [state, udid](std::optional<foreground::ProbePoint> point, std::optional<std::uint64_t> max_depth, SnapshotDone done) {
    // Converts the limit's type and keeps "no limit" apart from a limit of 0, which is a real
    // depth.
    std::optional<std::size_t> depth;
    if (max_depth) depth = static_cast<std::size_t>(*max_depth);
    accessibility_snapshot_with_retries(native_snapshot_reads(state), udid, point, depth, false, std::move(done));
  };
  reads.android = [state, udid](SnapshotDone done) {
    android::android_accessibility_tree(*state.blocking_pool, udid, std::nullopt, std::move(done));
  };
  return reads;
}

AccessibilityWaitReads accessibility_wait_reads(const AppState& state, std::string udid, std::stop_token stop) {
  // Copies the udid into each request instead of moving it, because a wait can read the tree many
  // times through the same callback.
  auto request = [udid](TreeReadOptions options) {
    return AccessibilityTreeRequest{udid, std::move(options.source), options.max_depth, options.include_hidden,
                                    options.interactive_only};
  };
  AccessibilityWaitReads reads;
  reads.cached = [tree = accessibility_tree_reads(state), request](TreeReadOptions options, TreeDone done) {
    cached_accessibility_tree_value(tree, request(std::move(options)), std::move(done));
  };
  reads.refresh = [tree = accessibility_tree_reads(state), request](TreeReadOptions options, TreeDone done) {
    refresh_accessibility_tree_value(tree, request(std::move(options)), std::move(done));
  };
  // Clock and timer come from the same runtime, so the times a wait compares and the delays it
  // asks for stay consistent, also when a runtime with its own clock is put in.
  reads.now = state.accessibility_runtime->now;
  reads.after = state.accessibility_runtime->after;
  reads.stop = std::move(stop);
  reads.stopped = runtime::step_stopped_error;
  return reads;
}

// Passes no stop token; the default one can't be stopped, so this wait does not end through a stop
// request.
void wait_for_snapshot_match(const AppState& state, std::string udid, const WaitForPayload& payload, TreeDone done) {
  wait_for_snapshot_match(accessibility_wait_reads(state, std::move(udid)), payload, std::move(done));
}

TapDevice tap_device(const AppState& state, std::string udid, std::stop_token stop) {
  TapDevice device;
  // The cache object is captured by copy here and in `invalidate`, so copies must go on sharing
  // one store: otherwise a tap would clear a private copy and later reads would still find the old
  // tree.
  device.recent_interactive_snapshot = [cache = state.accessibility_cache, udid] {
    return cache.recent_interactive_snapshot(udid);
  };
  device.invalidate = [cache = state.accessibility_cache, udid] { cache.invalidate(udid); };
  // The platform is chosen once, from the udid's form, when the device is built; a later touch
  // does not decide again. Both branches take the same point and hold time and get the same stop
  // token.
  if (android::is_android_id(udid)) {
    device.touch = [state, udid, stop](TapPoint point, std::uint64_t hold_ms,
                                       std::function<void(error::AppResult<void>)> done) {
      android::android_tap(*state.blocking_pool, udid, point.x, point.y, hold_ms, std::move(done), stop);
    };
  } else {
    // An Apple TV simulator presses Return instead.
    device.touch = [state, udid, stop](TapPoint point, std::uint64_t hold_ms,
                                       std::function<void(error::AppResult<void>)> done) {
      control::perform_native_tap(state, udid, control::NormalizedPoint{point.x, point.y}, hold_ms, std::move(done), stop);
    };
  }
  return device;
}

// One stop token goes to both halves, the wait for the element and the touch itself, so a stop
// takes effect in whichever is running. The udid is copied for each half and therefore not moved.
void perform_tap_payload(const AppState& state, std::string udid, const TapElementPayload& payload, TapDone done,
                         std::stop_token stop) {
  perform_tap_payload(accessibility_wait_reads(state, udid, stop), tap_device(state, udid, stop), payload,
                      std::move(done));
}

WarmupDevice warmup_device(const AppState& state, std::string udid) {
  WarmupDevice device{udid, state.accessibility_cache, state.registry, state.blocking_pool, {},
                      state.accessibility_runtime->after};
  // Fixes the depth to the warm-up's own and leaves hidden elements out; the warm-up chooses just
  // whether to read interactive elements alone.
  device.read = [tree = accessibility_tree_reads(state), udid](bool interactive_only, NativeTreeDone done) {
    native_ax_accessibility_tree_value(tree, udid, accessibility::kWarmupDepth, false, interactive_only, std::move(done));
  };
  return device;
}

// Reports nothing back: there is no callback, so a caller that must know when the warm-up has
// ended uses `warm_accessibility_cache`.
void spawn_accessibility_warmup(const AppState& state, std::string udid) {
  spawn_accessibility_warmup(warmup_device(state, std::move(udid)));
}

// The generation is the caller's and is passed on as given, not read from the cache here, where it
// could already be a newer one.
void warm_accessibility_cache(const AppState& state, std::string udid, std::uint64_t generation, std::function<void()> done) {
  warm_accessibility_cache(warmup_device(state, std::move(udid)), generation, std::move(done));
}

}  // namespace kelmora::api::routes
