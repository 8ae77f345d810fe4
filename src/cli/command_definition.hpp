#pragma once
// The private side of a command table row: how a top-level command declares itself on the
// parser and how its parse result becomes a `Command`.
#include <string>

#include <CLI/App.hpp>

#include "cli/command.hpp"
#include "cli/parse_failure.hpp"
#include "error/result.hpp"

namespace kelmora::cli {

struct CommandDefinition {
  //! Adds about text, options and nested commands to the command created under the word.
  void (*define)(CLI::App& command);
  //! Turns the parsed command into its `Command` value.
  error::Result<Command, ParseFailure> (*read)(const CLI::App& command);
};

//! `service` and its ten nested commands.
extern const CommandDefinition kServiceDefinition;

//! Stand-in for a row without a definition: takes any arguments unread and reads as
//! `Unavailable`.
extern const CommandDefinition kUnavailableDefinition;

}  // namespace kelmora::cli
