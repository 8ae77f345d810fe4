/*
 * Builds the foreground module's lookups from the service's state. Each wrapper turns the state
 * and a udid into a lookup or detection object and passes it to the foreground function of the
 * same name. A detection contains a frontmost lookup in its closure, so a request for the app in
 * front can lead back here to native reads at the session's probe points. The closures hold copies
 * of the state and the udid, so they do not depend on the caller's references.
 */
#include "api/routes/foreground_bindings.hpp"

#include <nlohmann/json.hpp>

#include "api/routes/accessibility_bindings.hpp"

namespace kelmora::api::routes {

using accessibility::SnapshotDone;
using foreground::blocking_pool_tool_runner;
using foreground::ForegroundAppDone;
using foreground::ForegroundAppResult;
using foreground::ForegroundDetection;
using foreground::FrontmostLookup;
using foreground::probe_points_for_display;
using foreground::probe_points_for_session_snapshot;
using foreground::ProbePoint;
using foreground::ProbePoints;
using foreground::ProcessIdentifierDone;

ProbePoints foreground_process_probe_points(const AppState& state, std::string_view udid) {
  auto session = state.registry.get(udid);
  if (!session) return probe_points_for_display(std::nullopt, std::nullopt);
  return probe_points_for_session_snapshot(session->snapshot());
}

FrontmostLookup frontmost_lookup(const AppState& state, std::string udid) {
  FrontmostLookup lookup;
  // The probe point stays optional all the way to the snapshot; the 0 is the depth of the read.
  lookup.read = [state, udid](std::optional<ProbePoint> point, SnapshotDone done) {
    accessibility_snapshot(native_snapshot_reads(state), udid, point, 0, std::move(done));
  };
  // Points are worked out when the lookup asks for them, so building a lookup does not touch the
  // session's display state.
  lookup.points = [state, udid] { return foreground_process_probe_points(state, udid); };
  // `accessibility_runtime` must be set before a lookup is built, because it is dereferenced right
  // here.
  lookup.after = state.accessibility_runtime->after;
  return lookup;
}

void frontmost_process_identifier(const AppState& state, std::string udid, ProcessIdentifierDone done) {
  // No recursion: the first argument is a FrontmostLookup, so argument-dependent lookup picks the
  // foreground module's overload.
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
                                                // The result has two layers, a failure or an
                                                // optional app, and both empty cases end as none;
                                                // only past this check is `**found` valid.
                                                if (!found.ok() || !*found) return done(std::nullopt);
                                                const auto& app = **found;
                                                done(performance::ForegroundProcess{app.process_identifier,
                                                                                    app.bundle_identifier, app.app_name});
                                              });
}

ForegroundDetection foreground_detection(const AppState& state, std::string udid) {
  ForegroundDetection detection;
  // Copied, not moved, because the closure below captures the udid as well.
  detection.udid = udid;
  detection.frontmost = [state, udid](ProcessIdentifierDone done) {
    frontmost_process_identifier(state, udid, std::move(done));
  };
  detection.run_tool = blocking_pool_tool_runner(state.blocking_pool);
  return detection;
}

}  // namespace kelmora::api::routes
