#pragma once
// `kelmora boot`, `shutdown`, `erase`, `toggle-appearance`, `open-url`, `launch`, `install`,
// `uninstall` and `chrome-profile`: one request each to the service for the resolved device,
// then the result object (or, for `chrome-profile`, the service's answer) printed.
#include <optional>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {

//! The status of the command when it is one of the above, else none.
std::optional<error::Status> run_app_command(const Cli& cli);

}  // namespace kelmora
