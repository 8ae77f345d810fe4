#pragma once
// `kelmora pasteboard get` and `set`: a device's pasteboard text through the service.
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! Exactly one of the text, standard input or the file, read whole as UTF-8 and not trimmed.
error::Result<std::string> read_text_input(const std::optional<std::string>& text, bool from_stdin,
                                           const std::optional<std::filesystem::path>& file);

error::Status run_pasteboard_command(const cli::Cli& cli, const cli::commands::Pasteboard& pasteboard);

}  // namespace kelmora::commands
