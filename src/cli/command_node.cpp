/*
 * Builds and searches the command tree. Adding a nested command links it to its parent and gives
 * it a help switch; lookup compares exact words and aliases among direct children.
 */
#include "cli/command_node.hpp"

#include <algorithm>
#include <utility>

namespace kelmora::cli {

bool Argument::has_long_name(std::string_view name) const {
  return std::find(long_names.begin(), long_names.end(), name) != long_names.end();
}

const CommandNode* CommandNode::find_nested(std::string_view name) const {
  for (const auto& sub : nested)
    if (sub->word == name || std::find(sub->aliases.begin(), sub->aliases.end(), name) != sub->aliases.end())
      return sub.get();
  return nullptr;
}

CommandNode& add_nested(CommandNode& parent, std::string word, std::string about) {
  // Nodes live behind unique_ptr, so this reference and the `parent` pointers to nodes survive
  // growth of `nested`.
  auto& sub = *parent.nested.emplace_back(std::make_unique<CommandNode>());
  sub.word = std::move(word);
  sub.about = std::move(about);
  sub.parent = &parent;
  add_help_switch(sub);
  return sub;
}

void add_help_switch(CommandNode& command) { add_switch(command, Argument::Switch::Help, "h", "help", "Print help"); }

void add_switch(CommandNode& command, Argument::Switch role, std::string short_name, std::string long_name,
                std::string description) {
  // Valid until `arguments` grows again, so finish filling it first.
  Argument& flag = command.arguments.emplace_back();
  flag.kind = Argument::Kind::Flag;
  flag.role = role;
  flag.short_name = std::move(short_name);
  flag.long_names = {std::move(long_name)};
  flag.description = std::move(description);
  // A maximum of zero makes takes_value() false; Argument starts with one.
  flag.min_values = flag.max_values = 0;
}

}  // namespace kelmora::cli
