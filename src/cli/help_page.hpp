#pragma once
// Help pages, usage lines and error reports of the tree, and the `help` command that every
// command with nested commands carries.
#include <string>
#include <string_view>

#include <CLI/App.hpp>
#include <CLI/FormatterFwd.hpp>

namespace kelmora::cli {

inline constexpr std::string_view kHelpCommandWord = "help";

//! Renders every command of one tree; the root's usage text replaces the generated one.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  explicit HelpFormatter(std::string root_usage) : root_usage_(std::move(root_usage)) {}

  std::string make_help(const CLI::App* command, std::string, CLI::AppFormatMode) const override;

  //! Without the "Usage: " label; several lines for the root.
  std::string usage(const CLI::App& command) const;

 private:
  std::string root_usage_;
};

//! The help page of `command` (through the tree's formatter).
std::string help_page(const CLI::App& command);

//! "error: …", a blank line, the usage of `command`, and a pointer to `--help`.
std::string error_report(std::string_view message, const CLI::App& command);

//! "kelmora service start".
std::string command_path(const CLI::App& command);

//! Adds `help [COMMAND]...` to a command that has nested commands.
void add_help_command(CLI::App& command);
bool is_help_command(const CLI::App& command);

}  // namespace kelmora::cli
