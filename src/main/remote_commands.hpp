#pragma once
// The dispatch of the remote-access commands: `pair`, `link`, `use`, `orvane expose`,
// `provider` and `core-simulator`.
#include <optional>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {

//! The outcome of a remote-access command; none when `cli` holds another command.
std::optional<error::Status> run_remote_access_command(const Cli& cli);

}  // namespace kelmora
