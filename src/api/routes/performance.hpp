#pragma once
// The performance routes of a simulator: GET /api/simulators/{udid}/processes, GET
// …/performance (`pid`, `windowMs` query), GET …/processes/{pid}/performance (`windowMs`) and
// POST …/processes/{pid}/sample (`seconds`). iOS simulators only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "app_state/device_list.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "performance/foreground_process.hpp"
#include "performance/log_events.hpp"
#include "performance/records.hpp"
#include "performance/registry.hpp"

namespace kelmora::api::routes {

struct PerformanceRequestQuery {
  std::optional<std::int32_t> pid;
  std::optional<std::uint64_t> window_ms;
};

struct StackSampleRequestQuery {
  std::optional<std::uint64_t> seconds;
};

//! The display's frame sequence and last-frame time (Unix ms) from the device list; 0 and 0
//! when they cannot be read.
struct DisplaySignal {
  std::uint64_t frame_sequence = 0;
  std::uint64_t last_frame_ms = 0;
};

using ForegroundProcessDone = std::function<void(std::optional<performance::ForegroundProcess>)>;

//! What the performance answers read besides the request (built by `performance_sources`).
struct PerformanceSources {
  //! Passes over the process table, with their counters and histories.
  performance::PerformanceRegistry registry;
  //! The app in front; none when there is none or the detection failed.
  std::function<void(std::string udid, ForegroundProcessDone done)> foreground;
  //! The device list, whose live display gives the frame signal.
  app_state::DeviceListSources devices;
  //! The device's recent log entries, searched for termination events.
  performance::LogEntrySource log_entries;
};

//! The signal of `udid` in the device values.
DisplaySignal display_signal_from_devices(const std::vector<nlohmann::json>& devices, std::string_view udid);
void simulator_display_signal(const app_state::DeviceListSources& device_list, std::string udid,
                              std::function<void(DisplaySignal)> done);

//! The whole snapshot answer of `udid`, with its "events".
void simulator_performance_payload(const PerformanceSources& sources, std::string udid, std::optional<std::int32_t> pid,
                                   std::optional<std::uint64_t> window_ms,
                                   std::function<void(error::AppResult<nlohmann::json>)> done);

//! The termination events of the snapshot's current sample (an empty array without one, or
//! without a log source).
void performance_log_events(const performance::LogEntrySource& log_entries, std::string udid,
                            const performance::SimulatorPerformanceSnapshot& snapshot,
                            std::function<void(nlohmann::json)> done);

void simulator_processes(const AppState& state, http::Request request, http::Responder respond);
void simulator_performance(const AppState& state, http::Request request, http::Responder respond);
void simulator_process_performance(const AppState& state, http::Request request, http::Responder respond);
void sample_process_stack(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
