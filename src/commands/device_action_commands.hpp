#pragma once
// `kelmora button`, `crown`, `dismiss-keyboard`, `home`, `app-switcher`, `rotate-left` and
// `rotate-right`: one hardware action for one device, through the service or in this process,
// then {"action", "ok", "udid"} printed.
#include <optional>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! The status of the command when it is one of the above, else none.
std::optional<error::Status> run_device_action_command(const cli::Cli& cli);

}  // namespace kelmora::commands
