#pragma once
// Running the command tree in tests: the parsed record, or the exit it ended with.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_tree.hpp"

namespace kelmora::testing {

using Args = std::vector<std::string>;

inline std::string joined(const Args& args) {
  std::string out;
  for (const auto& arg : args) out += "[" + arg + "] ";
  return out;
}

//! The record of a line the tree must accept (a failed expectation names the line).
inline cli::Cli parsed(const Args& args) {
  auto result = cli::parse_command_tree(args);
  if (auto* exit = std::get_if<cli::ParseExit>(&result)) {
    ADD_FAILURE() << "refused: " << joined(args) << "\n" << exit->err << exit->out;
    return cli::Cli{};
  }
  return std::get<cli::Cli>(std::move(result));
}

//! The exit of a line the tree must not turn into a command.
inline cli::ParseExit exited(const Args& args) {
  auto result = cli::parse_command_tree(args);
  if (!std::holds_alternative<cli::ParseExit>(result)) {
    ADD_FAILURE() << "parsed: " << joined(args);
    return {};
  }
  return std::get<cli::ParseExit>(std::move(result));
}

//! The record of a top-level command the line must parse as.
template <class Record>
Record command_record(const Args& args) {
  cli::Cli cli = parsed(args);
  const auto* record = std::get_if<Record>(&cli.command);
  if (record == nullptr) {
    ADD_FAILURE() << "not a `" << Record::kWord << "` command: " << joined(args);
    return Record{};
  }
  return *record;
}

//! The record of a nested command under `Group`.
template <class Group, class Nested>
Nested nested_record(const Args& args) {
  Group group = command_record<Group>(args);
  const auto* nested = std::get_if<Nested>(&group.command);
  if (nested == nullptr) {
    ADD_FAILURE() << "not the expected `" << Group::kWord << "` command: " << joined(args);
    return Nested{};
  }
  return *nested;
}

template <class Nested>
Nested service_command(const Args& args) {
  return nested_record<cli::commands::Service, Nested>(args);
}

}  // namespace kelmora::testing
