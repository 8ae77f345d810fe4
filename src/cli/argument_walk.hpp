#pragma once
// A first pass over the command line, along the tree, before the parser library sees it. It
// holds the rules that the library does not: a value that begins with a hyphen is taken only
// when joined to its option by "=" (or, for a positional, after "--"); a flag takes no value;
// an unknown option or stray word is refused at the command where it stands; a word in a
// command's value position is never read as a command; help and version end the walk where
// they appear. What passes is handed on in one plain form: every option that takes a value as
// two arguments, name and value, and short clusters split; positional values carry the value
// mark, so the library never reads one as an option, and the separator "--" is dropped. Required options and the value
// counts of positionals are checked at the end of the walk.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_node.hpp"

namespace kelmora::cli {

struct WalkResult {
  enum class Kind {
    Parse,        //!< hand `args` to the parser
    Help,         //!< print the help of `command`
    Version,      //!< print the version
    BareCommand,  //!< a command that needs a nested one was given nothing at all
    Failure,      //!< refuse with `message`, tied to `command`
  };
  Kind kind = Kind::Parse;
  const CommandNode* command = nullptr;  //!< not owned
  std::vector<std::string> args;
  std::string message;
};

WalkResult walk_arguments(const CommandNode& root, const std::vector<std::string>& args);

}  // namespace kelmora::cli
