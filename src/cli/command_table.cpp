/*
 * Keeps the top-level command words in one constant table and derives from it how they are
 * declared, read back, recognised and suggested. add_commands and command_from_parsed use the two
 * ends of a row: define puts the command's arguments on a tree node before the parse, and read
 * takes the parsed values off that node afterwards. is_command_word needs no tree, so the parser
 * of the default invocation can ask it first. A row added or renamed here therefore changes both
 * ways of reading a command line.
 */
#include "cli/command_table.hpp"

#include <array>

#include "cli/command_definition.hpp"

namespace kelmora::cli {
namespace {

// The size must match the number of rows. One row too many does not compile, but a missing one
// leaves a last element with an empty word and a null definition, which add_commands would
// dereference.
constexpr std::array<TopLevelCommand, 50> kTopLevelCommands{{
    {"kill", "", &kKillDefinition},
    {"killall", "", &kKillallDefinition},
    {"pair", "", &kPairDefinition},
    {"orvane", "", &kOrvaneDefinition},
    {"provider", "", &kProviderDefinition},
    {"maestro", "", &kMaestroDefinition},
    {"service", "", &kServiceDefinition},
    {"core-simulator", "simctl-service", &kCoreSimulatorDefinition},
    {"list", "", &kListDefinition},
    {"use", "", &kUseDefinition},
    {"boot", "", &kUdidOnlyDefinition<commands::Boot>},
    {"shutdown", "", &kUdidOnlyDefinition<commands::Shutdown>},
    {"open-url", "", &kOpenUrlDefinition},
    {"launch", "", &kLaunchDefinition},
    {"toggle-appearance", "", &kUdidOnlyDefinition<commands::ToggleAppearance>},
    {"erase", "", &kUdidOnlyDefinition<commands::Erase>},
    {"install", "", &kInstallDefinition},
    {"uninstall", "", &kUninstallDefinition},
    {"pasteboard", "", &kPasteboardDefinition},
    {"camera", "", &kCameraDefinition},
    {"logs", "", &kLogsDefinition},
    {"processes", "", &kUdidOnlyDefinition<commands::Processes>},
    {"stats", "", &kStatsDefinition},
    {"sample", "", &kSampleDefinition},
    {"screenshot", "", &kScreenshotDefinition},
    {"record", "", &kRecordDefinition},
    {"describe", "snapshot", &kDescribeDefinition},
    {"touch", "", &kTouchDefinition},
    {"tap", "press", &kTapDefinition},
    {"back", "", &kBackDefinition},
    {"wait-for", "wait", &kWaitForDefinition},
    {"assert", "", &kAssertDefinition},
    {"swipe", "", &kSwipeDefinition},
    {"gesture", "", &kGestureDefinition},
    {"pinch", "", &kPinchDefinition},
    {"rotate-gesture", "", &kRotateGestureDefinition},
    {"key", "", &kKeyDefinition},
    {"key-sequence", "", &kKeySequenceDefinition},
    {"key-combo", "", &kKeyComboDefinition},
    {"type", "", &kTypeDefinition},
    {"button", "", &kButtonDefinition},
    {"crown", "", &kCrownDefinition},
    {"batch", "", &kBatchDefinition},
    {"dismiss-keyboard", "", &kUdidOnlyDefinition<commands::DismissKeyboard>},
    {"home", "", &kUdidOnlyDefinition<commands::Home>},
    {"app-switcher", "", &kUdidOnlyDefinition<commands::AppSwitcher>},
    {"rotate-left", "", &kUdidOnlyDefinition<commands::RotateLeft>},
    {"rotate-right", "", &kUdidOnlyDefinition<commands::RotateRight>},
    {"chrome-profile", "", &kUdidOnlyDefinition<commands::ChromeProfile>},
    {"link", "", &kLinkDefinition},
}};

// These words have no row but must not pass for a simulator name: on `kelmora ui` the default
// parser gives up instead of selecting a simulator called "ui".
constexpr std::array<std::string_view, 4> kOtherCommandWords{"help", "ui", "serve", "daemon"};

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const TopLevelCommand> top_level_commands() { return kTopLevelCommands; }

void add_commands(CommandNode& root) {
  for (const TopLevelCommand& row : kTopLevelCommands) {
    CommandNode& command = add_nested(root, std::string(row.word));
    // Every entry of aliases is registered with the parser library, so an empty one must not get
    // in.
    if (!row.visible_alias.empty()) command.aliases.emplace_back(row.visible_alias);
    row.definition->define(command);
  }
}

error::Result<Command, ParseFailure> command_from_parsed(const CommandNode& chosen) {
  // The parse reports a command under its own word, also when an alias was typed.
  for (const TopLevelCommand& row : kTopLevelCommands)
    if (row.word == chosen.word) return row.definition->read(chosen);
  // A word without a row has no definition that could read it.
  return unrecognized(chosen);
}

bool is_command_word(std::string_view first_arg) {
  // Rows without an alias hold an empty string, so the alias is compared only when it is not
  // empty; otherwise an empty first argument would count as a command.
  for (const auto& command : kTopLevelCommands)
    if (command.word == first_arg || (!command.visible_alias.empty() && command.visible_alias == first_arg))
      return true;
  for (auto word : kOtherCommandWords)
    if (word == first_arg) return true;
  return false;
}

std::vector<std::string> suggestible_command_words() {
  std::vector<std::string> words;
  for (const auto& command : kTopLevelCommands) {
    words.emplace_back(command.word);
    if (!command.visible_alias.empty()) words.emplace_back(command.visible_alias);
  }
  // Of the words without a row only "help" is offered, since the tree refuses the other three.
  words.emplace_back("help");
  return words;
}

}  // namespace kelmora::cli
