#pragma once
// `kelmora batch` and `kelmora maestro test`: the device and the service address they use, and
// their runs through the service.
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

error::Status run_batch_command(const cli::Cli& cli, const cli::commands::Batch& batch);
error::Status run_maestro_test_command(const cli::Cli& cli, const cli::maestro_commands::Test& test);

}  // namespace kelmora::commands
