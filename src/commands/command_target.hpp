#pragma once
// The device a command acts on and the service that carries it.
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

struct CommandTarget {
  std::string udid;
  std::string service_url;
};

//! The device resolved from `udid`, `--device` and the service first, then the service address
//! (which may start the service).
error::Result<CommandTarget> command_target(const cli::Cli& cli, const std::optional<std::string>& udid);

}  // namespace kelmora::commands
