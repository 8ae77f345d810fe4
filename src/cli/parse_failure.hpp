#pragma once
// A refusal of the command line, tied to the command being parsed so that its usage line is
// printed with it.
#include <string>

namespace kelmora::cli {

struct CommandNode;

struct ParseFailure {
  std::string message;
  const CommandNode* command;  //!< not owned; lives as long as the tree being parsed
};

}  // namespace kelmora::cli
