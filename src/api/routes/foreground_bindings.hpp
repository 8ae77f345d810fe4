#pragma once
// The foreground module's interfaces built from the service's state: the frontmost process by
// native reads at the live session's probe points, and the app in front with tools on the
// blocking pool.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "foreground/foreground_app.hpp"
#include "foreground/frontmost_process.hpp"
#include "performance/foreground_process.hpp"

namespace kelmora::api::routes {

//! The probe points of `udid`'s live session, or the default points without one. Reads the
//! session's display state, so call it off the runtime's workers.
foreground::ProbePoints foreground_process_probe_points(const AppState& state, std::string_view udid);

//! Native reads of depth 0 with retries, the session's probe points, the runtime's timer.
foreground::FrontmostLookup frontmost_lookup(const AppState& state, std::string udid);
void frontmost_process_identifier(const AppState& state, std::string udid, foreground::ProcessIdentifierDone done);
void frontmost_process_identifier_from_points(const AppState& state, std::string udid, foreground::ProcessIdentifierDone done);

//! The frontmost lookup, tools on the blocking pool and the process-wide cache.
foreground::ForegroundDetection foreground_detection(const AppState& state, std::string udid);
void detect_foreground_app_with_cache_ttl(const AppState& state, std::string udid, std::chrono::steady_clock::duration ttl,
                                          foreground::ForegroundAppDone done);
void foreground_app_for_simulator_with_cache_ttl(const AppState& state, std::string udid,
                                                  std::chrono::steady_clock::duration ttl, foreground::ForegroundAppDone done);

//! The app in front with a 3 s freshness, as the process and performance answers write it;
//! none when there is none or the detection failed.
void performance_foreground_process(const AppState& state, std::string udid,
                                    std::function<void(std::optional<performance::ForegroundProcess>)> done);

}  // namespace kelmora::api::routes
