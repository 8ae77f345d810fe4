#pragma once
// Parsing a command line with the command tree: the root "kelmora" with its five options and
// the top-level commands of the command table. The parser library stays behind this header.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command.hpp"

namespace kelmora::cli {

inline constexpr std::string_view kVersion = "0.1.31";

//! What the tree ended with instead of a command: help and version (on `out`, status 0), or a
//! refusal with its usage line (on `err`, status 2). A command that needs a nested one and
//! got nothing at all prints its help on `err`, status 2.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

//! `args` are the arguments after the program name. A line that is empty shows the root's
//! help on `err` (status 2); the default road is the caller's, not the tree's.
std::variant<Cli, ParseExit> parse_command_tree(const std::vector<std::string>& args);

//! A usage error of the whole line, reported as the tree reports its own: status 2, the
//! message, the root's usage and the pointer to `--help` on `err`.
ParseExit refuse_at_root(std::string_view message);

}  // namespace kelmora::cli
