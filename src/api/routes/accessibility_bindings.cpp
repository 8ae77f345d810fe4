// The actions' operations on the service's own state: the native reads, tree reads, tools,
// clock and timer they run on. Every other file of the actions takes these as values.
#include <algorithm>

#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "api/routes/accessibility_native_read.hpp"
#include "api/routes/accessibility_point.hpp"
#include "api/routes/accessibility_tap.hpp"
#include "api/routes/accessibility_tree.hpp"
#include "api/routes/accessibility_wait.hpp"
#include "api/routes/android_devices.hpp"
#include "control/scroll_input.hpp"
#include "api/routes/foreground_app.hpp"
#include "api/routes/frontmost_process.hpp"

namespace kelmora::api::routes {

using Json = nlohmann::json;

FrontmostLookup frontmost_lookup(const AppState& state, std::string udid) {
  FrontmostLookup lookup;
  lookup.read = [state, udid](std::optional<ProbePoint> point, SnapshotDone done) {
    accessibility_snapshot(state, udid, point, 0, std::move(done));
  };
  lookup.points = [state, udid] { return foreground_process_probe_points(state, udid); };
  lookup.after = state.accessibility_runtime->after;
  return lookup;
}

void frontmost_process_identifier(const AppState& state, std::string udid, ProcessIdentifierDone done) {
  frontmost_process_identifier(frontmost_lookup(state, std::move(udid)), std::move(done));
}

void frontmost_process_identifier_from_points(const AppState& state, std::string udid, ProcessIdentifierDone done) {
  frontmost_process_identifier_from_points(frontmost_lookup(state, std::move(udid)), std::move(done));
}

void foreground_app_for_simulator_with_cache_ttl(const AppState& state, std::string udid,
                                                  std::chrono::steady_clock::duration ttl, ForegroundAppDone done) {
  foreground_app_for_simulator_with_cache_ttl(foreground_detection(state, std::move(udid)), ttl, std::move(done));
}

void detect_foreground_app_with_cache_ttl(const AppState& state, std::string udid, std::chrono::steady_clock::duration ttl,
                                          ForegroundAppDone done) {
  detect_foreground_app_with_cache_ttl(foreground_detection(state, std::move(udid)), ttl, std::move(done));
}

void performance_foreground_process(const AppState& state, std::string udid,
                                    std::function<void(std::optional<performance::ForegroundProcess>)> done) {
  foreground_app_for_simulator_with_cache_ttl(state, std::move(udid), std::chrono::seconds(3),
                                              [done = std::move(done)](ForegroundAppResult found) {
                                                if (!found.ok() || !*found) return done(std::nullopt);
                                                const auto& app = **found;
                                                done(performance::ForegroundProcess{app.process_identifier,
                                                                                    app.bundle_identifier, app.app_name});
                                              });
}

ForegroundDetection foreground_detection(const AppState& state, std::string udid) {
  ForegroundDetection detection;
  detection.udid = udid;
  detection.frontmost = [state, udid](ProcessIdentifierDone done) {
    frontmost_process_identifier(state, udid, std::move(done));
  };
  detection.run_tool = blocking_pool_tool_runner(state.blocking_pool);
  return detection;
}

AccessibilityPointReads accessibility_point_reads(const AppState& state, std::string udid) {
  AccessibilityPointReads reads;
  reads.native = [state, udid](std::optional<ProbePoint> point, std::optional<std::uint64_t> max_depth, SnapshotDone done) {
    std::optional<std::size_t> depth;
    if (max_depth) depth = static_cast<std::size_t>(*max_depth);
    accessibility_snapshot_with_retries(state, udid, point, depth, false, std::move(done));
  };
  reads.android = [state, udid](SnapshotDone done) { android_accessibility_tree(state, udid, std::nullopt, std::move(done)); };
  return reads;
}

void accessibility_point(const AppState& state, http::Request request, http::Responder respond) {
  auto query = QueryString::parse(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  auto x = query->number("x");
  if (!x.ok()) return respond(query_rejection(x.error()));
  auto y = query->number("y");
  if (!y.ok()) return respond(query_rejection(y.error()));
  auto max_depth = query->unsigned_integer("maxDepth");
  if (!max_depth.ok()) return respond(query_rejection(max_depth.error()));
  if (!*x) return respond(query_rejection("missing field `x`"));
  if (!*y) return respond(query_rejection("missing field `y`"));
  std::string udid(request.param("udid").value_or(""));
  const AccessibilityPointQuery point{**x, **y, *max_depth};
  accessibility_point_value(accessibility_point_reads(state, udid), udid, point, [respond](error::AppResult<Json> answer) {
    if (!answer.ok()) return respond(error_response(answer.error()));
    respond(http::Response::json(200, answer->dump()));
  });
}

AccessibilityWaitReads accessibility_wait_reads(const AppState& state, std::string udid) {
  auto request = [udid](TreeReadOptions options) {
    return AccessibilityTreeRequest{udid, std::move(options.source), options.max_depth, options.include_hidden,
                                    options.interactive_only};
  };
  AccessibilityWaitReads reads;
  reads.cached = [state, request](TreeReadOptions options, TreeDone done) {
    cached_accessibility_tree_value(state, request(std::move(options)), std::move(done));
  };
  reads.refresh = [state, request](TreeReadOptions options, TreeDone done) {
    refresh_accessibility_tree_value(state, request(std::move(options)), std::move(done));
  };
  reads.now = state.accessibility_runtime->now;
  reads.after = state.accessibility_runtime->after;
  return reads;
}

void wait_for_snapshot_match(const AppState& state, std::string udid, const WaitForPayload& payload, TreeDone done) {
  wait_for_snapshot_match(accessibility_wait_reads(state, std::move(udid)), payload, std::move(done));
}

TapDevice tap_device(const AppState& state, std::string udid, std::stop_token stop) {
  TapDevice device;
  device.recent_interactive_snapshot = [cache = state.accessibility_cache, udid] {
    return cache.recent_interactive_snapshot(udid);
  };
  device.invalidate = [cache = state.accessibility_cache, udid] { cache.invalidate(udid); };
  if (is_android_id(udid)) {
    device.touch = [state, udid, stop](TapPoint point, std::uint64_t hold_ms,
                                       std::function<void(error::AppResult<void>)> done) {
      android_tap(state, udid, point.x, point.y, hold_ms, std::move(done), stop);
    };
  } else {
    // An Apple TV simulator presses Return instead.
    device.touch = [state, udid, stop](TapPoint point, std::uint64_t hold_ms,
                                       std::function<void(error::AppResult<void>)> done) {
      perform_native_tap(state, udid, NormalizedPoint{point.x, point.y}, hold_ms, std::move(done), stop);
    };
  }
  return device;
}

void perform_tap_payload(const AppState& state, std::string udid, const TapElementPayload& payload, TapDone done,
                         std::stop_token stop) {
  perform_tap_payload(accessibility_wait_reads(state, udid), tap_device(state, udid, std::move(stop)), payload,
                      std::move(done));
}

}  // namespace kelmora::api::routes
