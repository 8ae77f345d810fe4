#pragma once
// The private side of the command table: how each top-level command declares itself on the
// tree and how its parse result becomes a `Command`, and the helpers the definitions share.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/arg_reader.hpp"
#include "cli/command.hpp"
#include "cli/command_node.hpp"
#include "cli/help_page.hpp"
#include "cli/option_declaration.hpp"
#include "cli/parse_failure.hpp"
#include "error/result.hpp"

namespace kelmora::cli {

struct CommandDefinition {
  //! Adds about text, options and nested commands to the command created under the word.
  void (*define)(CommandNode& command);
  //! Turns the parsed command into its `Command` value.
  error::Result<Command, ParseFailure> (*read)(const CommandNode& command);
};

//! Adds the fifty top-level commands to the root, in the order of the command table.
void add_commands(CommandNode& root);
//! The `Command` of the chosen top-level command, by its word.
error::Result<Command, ParseFailure> command_from_parsed(const CommandNode& chosen);

//! The about text of `kill` and `killall`, at the top level and under `service`.
inline constexpr std::string_view kKillAbout =
    "Stop every KelMora service process, including services from another binary";
inline constexpr std::string_view kMissingSubcommand = "a subcommand is required but one was not provided";

//! Marks a command that holds nested ones: one of them is required, and `help` is added.
inline void require_nested(CommandNode& group) {
  add_help_command(group);
  group.requires_nested = true;
}

//! The nested command chosen under `group`, or the missing-subcommand refusal.
inline error::Result<const CommandNode*, ParseFailure> chosen_nested(const CommandNode& group) {
  if (group.chosen == nullptr) return ParseFailure{std::string(kMissingSubcommand), &group};
  return group.chosen;
}

inline ParseFailure unrecognized(const CommandNode& nested) {
  return ParseFailure{fmt::format("the subcommand '{}' wasn't recognized", nested.word), nested.parent};
}

//! Reads a group's chosen nested command as `Nested` (a variant), asking `read` for the
//! variant of its word; `read` gives the unrecognized refusal for any other word.
template <class Group, class Nested>
error::Result<Command, ParseFailure> read_group(const CommandNode& group,
                                                error::Result<Nested, ParseFailure> (*read)(const CommandNode&)) {
  auto chosen = chosen_nested(group);
  if (!chosen.ok()) return std::move(chosen).error();
  auto nested = read(**chosen);
  if (!nested.ok()) return std::move(nested).error();
  return Command{Group{std::move(nested).value()}};
}

//! Commands whose only argument is one optional positional UDID.
inline void define_udid_only(CommandNode& command) { add_udid_positional(command); }

template <class C>
error::Result<Command, ParseFailure> read_udid_only(const CommandNode& command) {
  ArgReader reader(command);
  C record;
  record.udid = reader.optional<std::string>("udid", to_text);
  return std::move(reader).finish<Command>(std::move(record));
}

template <class C>
inline constexpr CommandDefinition kUdidOnlyDefinition{&define_udid_only, &read_udid_only<C>};

//! Commands without arguments.
template <class C>
error::Result<Command, ParseFailure> read_plain(const CommandNode&) {
  return Command{C{}};
}

// The definitions, by family, in the order of the command table.
extern const CommandDefinition kKillDefinition;
extern const CommandDefinition kKillallDefinition;
extern const CommandDefinition kPairDefinition;
extern const CommandDefinition kOrvaneDefinition;
extern const CommandDefinition kProviderDefinition;
extern const CommandDefinition kMaestroDefinition;
extern const CommandDefinition kServiceDefinition;
extern const CommandDefinition kCoreSimulatorDefinition;
extern const CommandDefinition kListDefinition;
extern const CommandDefinition kUseDefinition;
extern const CommandDefinition kOpenUrlDefinition;
extern const CommandDefinition kLaunchDefinition;
extern const CommandDefinition kInstallDefinition;
extern const CommandDefinition kUninstallDefinition;
extern const CommandDefinition kPasteboardDefinition;
extern const CommandDefinition kCameraDefinition;
extern const CommandDefinition kLogsDefinition;
extern const CommandDefinition kStatsDefinition;
extern const CommandDefinition kSampleDefinition;
extern const CommandDefinition kScreenshotDefinition;
extern const CommandDefinition kRecordDefinition;
extern const CommandDefinition kDescribeDefinition;
extern const CommandDefinition kTouchDefinition;
extern const CommandDefinition kTapDefinition;
extern const CommandDefinition kBackDefinition;
extern const CommandDefinition kWaitForDefinition;
extern const CommandDefinition kAssertDefinition;
extern const CommandDefinition kSwipeDefinition;
extern const CommandDefinition kGestureDefinition;
extern const CommandDefinition kPinchDefinition;
extern const CommandDefinition kRotateGestureDefinition;
extern const CommandDefinition kKeyDefinition;
extern const CommandDefinition kKeySequenceDefinition;
extern const CommandDefinition kKeyComboDefinition;
extern const CommandDefinition kTypeDefinition;
extern const CommandDefinition kButtonDefinition;
extern const CommandDefinition kCrownDefinition;
extern const CommandDefinition kBatchDefinition;
extern const CommandDefinition kLinkDefinition;

}  // namespace kelmora::cli
