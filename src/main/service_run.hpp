#pragma once
// `kelmora service run`: the background service's own process.
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::main {

//! Chooses credentials and profile, publishes the metadata record when asked, then serves on
//! the calling (main) thread until the server ends.
error::Status run_service(const cli::service_commands::Run& run);

}  // namespace kelmora::main
