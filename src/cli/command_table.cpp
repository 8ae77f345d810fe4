#include "cli/command_table.hpp"

#include <array>

#include "cli/command_definition.hpp"

namespace kelmora::cli {
namespace {

constexpr std::array<TopLevelCommand, 50> kTopLevelCommands{{
    {"kill", "", nullptr},
    {"killall", "", nullptr},
    {"pair", "", nullptr},
    {"orvane", "", nullptr},
    {"provider", "", nullptr},
    {"maestro", "", nullptr},
    {"service", "", &kServiceDefinition},
    {"core-simulator", "simctl-service", nullptr},
    {"list", "", nullptr},
    {"use", "", nullptr},
    {"boot", "", nullptr},
    {"shutdown", "", nullptr},
    {"open-url", "", nullptr},
    {"launch", "", nullptr},
    {"toggle-appearance", "", nullptr},
    {"erase", "", nullptr},
    {"install", "", nullptr},
    {"uninstall", "", nullptr},
    {"pasteboard", "", nullptr},
    {"camera", "", nullptr},
    {"logs", "", nullptr},
    {"processes", "", nullptr},
    {"stats", "", nullptr},
    {"sample", "", nullptr},
    {"screenshot", "", nullptr},
    {"record", "", nullptr},
    {"describe", "snapshot", nullptr},
    {"touch", "", nullptr},
    {"tap", "press", nullptr},
    {"back", "", nullptr},
    {"wait-for", "wait", nullptr},
    {"assert", "", nullptr},
    {"swipe", "", nullptr},
    {"gesture", "", nullptr},
    {"pinch", "", nullptr},
    {"rotate-gesture", "", nullptr},
    {"key", "", nullptr},
    {"key-sequence", "", nullptr},
    {"key-combo", "", nullptr},
    {"type", "", nullptr},
    {"button", "", nullptr},
    {"crown", "", nullptr},
    {"batch", "", nullptr},
    {"dismiss-keyboard", "", nullptr},
    {"home", "", nullptr},
    {"app-switcher", "", nullptr},
    {"rotate-left", "", nullptr},
    {"rotate-right", "", nullptr},
    {"chrome-profile", "", nullptr},
    {"link", "", nullptr},
}};

constexpr std::array<std::string_view, 4> kOtherCommandWords{"help", "ui", "serve", "daemon"};

}  // namespace

std::span<const TopLevelCommand> top_level_commands() { return kTopLevelCommands; }

bool is_command_word(std::string_view first_arg) {
  for (const auto& command : kTopLevelCommands)
    if (command.word == first_arg || (!command.visible_alias.empty() && command.visible_alias == first_arg))
      return true;
  for (auto word : kOtherCommandWords)
    if (word == first_arg) return true;
  return false;
}

}  // namespace kelmora::cli
