#pragma once
// Help pages, usage lines and error reports of the tree, and the `help` command that every
// command with nested commands carries.
#include <string>
#include <string_view>

#include "cli/command_node.hpp"

namespace kelmora::cli {

inline constexpr std::string_view kHelpCommandWord = "help";

//! The help page of `command`; the root's usage text replaces the generated one.
std::string help_page(const CommandNode& command);

//! "error: …", a blank line, the usage of `command`, and a pointer to `--help`.
std::string error_report(std::string_view message, const CommandNode& command);

//! "kelmora service start".
std::string command_path(const CommandNode& command);

//! Adds `help [COMMAND]...` to a command that has nested commands.
void add_help_command(CommandNode& command);
bool is_help_command(const CommandNode& command);

}  // namespace kelmora::cli
