#include "cli/command_node.hpp"

#include <algorithm>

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
  auto& sub = *parent.nested.emplace_back(std::make_unique<CommandNode>());
  sub.word = std::move(word);
  sub.about = std::move(about);
  sub.parent = &parent;
  add_help_switch(sub);
  return sub;
}

void add_help_switch(CommandNode& command) {
  Argument& help = command.arguments.emplace_back();
  help.kind = Argument::Kind::Flag;
  help.role = Argument::Switch::Help;
  help.short_name = "h";
  help.long_names = {"help"};
  help.description = "Print help";
  help.min_values = help.max_values = 0;
}

}  // namespace kelmora::cli
