#pragma once
// `kelmora service run`: the background service's own process.
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {

//! Chooses credentials and profile, publishes the metadata record when asked, then serves on
//! the calling (main) thread until the server ends.
error::Status run_service(const service_commands::Run& run);

//! The supervisor's pid from KELMORA_SERVICE_METADATA_PID, when it holds one.
std::optional<std::uint32_t> supervised_service_metadata_pid();

}  // namespace kelmora
