#pragma once
// `kelmora list`, `processes` and `stats`: the service's simulator inventory, one device's
// processes, and its performance report once or as one summary line per interval.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {

//! "512 B" below 1024, else one decimal and KB, MB, GB or TB ("1.5 MB").
std::string format_bytes(std::uint64_t bytes);

//! The listed members of one simulator record, with `privateDisplay`'s display state raised to
//! the top; an empty object for a record that is not an object.
nlohmann::json compact_simulator_list_entry(const nlohmann::json& simulator);

//! Writes `{"simulators": ...}` to standard output: pretty for `json`, one compact line of
//! compact entries otherwise.
error::Status print_list_simulators(const nlohmann::json& simulators, ListFormat format);

//! GET /api/simulators/{id}/performance?windowMs=120000 (and &pid=).
error::Result<nlohmann::json> service_performance_json(std::string_view base_url, std::string_view udid,
                                                       std::optional<std::int32_t> pid);

//! The watch line of a performance answer at `time_of_day` ("HH:MM:SS"), without the newline;
//! "No current performance sample is available." when it has no `current` object.
error::Result<std::string> stats_summary_line(const nlohmann::json& answer, std::string_view time_of_day);

//! Requests and prints one summary line per interval (clamped to 0.25-60 s) until a failure.
error::Status run_stats_watch(std::string_view base_url, std::string_view udid, std::optional<std::int32_t> pid,
                              double interval_seconds);

error::Status run_list_command(const Cli& cli, const commands::List& list);
error::Status run_processes_command(const Cli& cli, const commands::Processes& processes);
error::Status run_stats_command(const Cli& cli, const commands::Stats& stats);

}  // namespace kelmora
