#pragma once
// `kelmora logs`, `processes`, `stats`, `sample`, `screenshot` and `record`: a device's log,
// processes, performance report (once or as one summary line per interval), process samples,
// screen image and video through the service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! POST /api/simulators/{udid}/processes/{pid}/sample?seconds= with seconds held to 1-30.
error::Result<nlohmann::json> service_post_sample(std::string_view base_url, std::string_view udid,
                                                  std::int32_t pid, std::uint64_t seconds);

//! Plain decimal without an exponent, without a fraction when whole ("30", "0.5").
std::string plain_decimal(double value);

//! "512 B" below 1024, else one decimal and KB, MB, GB or TB ("1.5 MB").
std::string format_bytes(std::uint64_t bytes);

//! GET /api/simulators/{id}/performance?windowMs=120000 (and &pid=).
error::Result<nlohmann::json> service_performance_json(std::string_view base_url, std::string_view udid,
                                                       std::optional<std::int32_t> pid);

//! The watch line of a performance answer at `time_of_day` ("HH:MM:SS"), without the newline;
//! "No current performance sample is available." when it has no `current` object.
error::Result<std::string> stats_summary_line(const nlohmann::json& answer, std::string_view time_of_day);

//! Requests and prints one summary line per interval (clamped to 0.25-60 s) until a failure.
error::Status run_stats_watch(std::string_view base_url, std::string_view udid, std::optional<std::int32_t> pid,
                              double interval_seconds);

error::Status run_logs_command(const cli::Cli& cli, const cli::commands::Logs& logs);
error::Status run_processes_command(const cli::Cli& cli, const cli::commands::Processes& processes);
error::Status run_stats_command(const cli::Cli& cli, const cli::commands::Stats& stats);
error::Status run_sample_command(const cli::Cli& cli, const cli::commands::Sample& sample);
error::Status run_screenshot_command(const cli::Cli& cli, const cli::commands::Screenshot& screenshot);
error::Status run_record_command(const cli::Cli& cli, const cli::commands::Record& record);

//! Runs one of the commands above; none for any other command.
std::optional<error::Status> run_diagnostic_command(const cli::Cli& cli);

}  // namespace kelmora::commands
