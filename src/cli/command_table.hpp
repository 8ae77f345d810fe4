#pragma once
// The fifty top-level commands of the tree, in declaration (help) order, as data: the word,
// its visible alias and its definition.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::cli {

//! How a command is declared to the parser and read back (private to the tree).
struct CommandDefinition;

struct TopLevelCommand {
  std::string_view word;
  std::string_view visible_alias;        //!< empty when the command has none
  const CommandDefinition* definition;  //!< never null
};

std::span<const TopLevelCommand> top_level_commands();

//! Whether the first argument sends the command line to the tree: a command word or visible
//! alias of the table, "help", or one of the reserved words "ui", "serve" and "daemon" (which
//! the tree then refuses as unrecognized). Exact and case-sensitive.
bool is_command_word(std::string_view first_arg);

//! The words a user may mean: every command name and visible alias, and "help".
std::vector<std::string> suggestible_command_words();

}  // namespace kelmora::cli
