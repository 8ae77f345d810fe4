#pragma once
// `kelmora orvane expose`: one simulator made reachable through the remote companion service
// by the companion's bridge script, run with `node` for as long as it runs.
#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! "service", "restart", "--port", "--bind", "--video-codec" and the stream setting that
//! brings the service back as this exposure started it.
std::vector<std::string> orvane_restart_args(const cli::orvane_commands::Expose& options);

//! A compact JSON array of strings.
std::string compact_json_strings(const std::vector<std::string>& values);

//! Ensures the service, chooses (and boots) a simulator and runs the bridge script until it
//! exits; fails unless it exits with status 0.
error::Status expose_to_orvane(cli::orvane_commands::Expose options);

}  // namespace kelmora::commands
