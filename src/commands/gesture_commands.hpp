#pragma once
// `kelmora gesture` (a named one-finger preset, through the service or in this process),
// `pinch` and `rotate-gesture` (two fingers, in this process only), then the result printed.
#include <optional>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! The status of the command when it is `gesture`, `pinch` or `rotate-gesture`, else none.
std::optional<error::Status> run_gesture_command(const cli::Cli& cli);

}  // namespace kelmora::commands
