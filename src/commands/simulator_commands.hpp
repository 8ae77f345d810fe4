#pragma once
// `kelmora list` and `use`: the service's simulator inventory, and the device a project's
// commands act on. `boot`, `shutdown`, `erase`, `toggle-appearance`, `open-url`, `launch`,
// `install`, `uninstall` and `chrome-profile`: one request each to the service for the resolved
// device, then the result object (or, for `chrome-profile`, the service's answer) printed.
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! The listed members of one simulator record, with `privateDisplay`'s display state raised to
//! the top; an empty object for a record that is not an object.
nlohmann::json compact_simulator_list_entry(const nlohmann::json& simulator);

//! Writes `{"simulators": ...}` to standard output: pretty for `json`, one compact line of
//! compact entries otherwise.
error::Status print_list_simulators(const nlohmann::json& simulators, cli::ListFormat format);

error::Status run_list_command(const cli::Cli& cli, const cli::commands::List& list);

//! The status of the command when it is one of the above, else none.
std::optional<error::Status> run_simulator_command(const cli::Cli& cli);

}  // namespace kelmora::commands
