#pragma once
// The commands that stop the service and hand it to other tools: `kill` and `killall` (every
// service of this user), `pair`, `link`, `orvane expose`, `provider` and `core-simulator`.
#include <optional>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! The outcome of a remote-access command; none when `cli` holds another command.
std::optional<error::Status> run_remote_access_command(const cli::Cli& cli);

}  // namespace kelmora::commands
