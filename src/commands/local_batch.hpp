#pragma once
// Batch lines run in the command line's own process against one iOS simulator, when no service
// can be had: each line through the native bridge and the in-process input operations, on the
// calling thread, into a report of one record per line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"
#include "error/app_error.hpp"
#include "error/result.hpp"
#include "commands/tap_target.hpp"
#include "native/native_bridge.hpp"
#include "service_client/batch_outcome.hpp"

namespace kelmora::commands {

//! The (name, value) options of one batch line, in line order.
using BatchStepValues = std::vector<std::pair<std::string, std::string>>;

//! Runs the lines of `step_lines` or `file` (exactly one source) in order: {"failureCount",
//! "ok", "steps"} with {"action", "index", "ok"} or {"error", "index", "ok"} per line. Without
//! `continue_on_error` the first failure ends the run with "Batch step {n} failed: {message}",
//! and the report holds the lines up to that one. Lines that cannot be collected fail the call.
error::Result<service_client::BatchOutcome> run_batch(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                        const std::vector<std::string>& step_lines,
                                        const std::optional<std::filesystem::path>& file, bool continue_on_error);

//! One line: split, looked up by its step name and run; the name it is recorded under.
error::AppResult<std::string> run_batch_step(const native::bridge::NativeBridge& bridge, std::string_view udid,
                                             std::string_view line);

//! The last value of `--name` as a real: "Missing --{name}." or "--{name} must be numeric.".
error::AppResult<double> required_f64(const BatchStepValues& values, std::string_view name);

//! id, label, value and element-type as given (last occurrence); index when it reads as u64.
cli::SelectorArgs batch_selector_from_args(const BatchStepValues& values);

//! Native accessibility snapshots until the selector of `values` matches a node, or the wait
//! (timeout-ms, else wait-timeout-ms, else 5000) has passed, max(poll-interval-ms, 10) apart.
error::AppResult<void> wait_for_batch_selector(std::string_view udid, const BatchStepValues& values);
//! The same over `read`, on `clock`.
error::AppResult<void> wait_for_batch_selector(const BatchStepValues& values,
                                               const std::function<error::AppResult<nlohmann::json>()>& read,
                                               const TapSearchClock& clock = {});

}  // namespace kelmora::commands
