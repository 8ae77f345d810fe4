#pragma once
// The command tree as plain records: what every command declares (its words, about text,
// options, positionals and nested commands) and, once a line has been parsed, what it was
// given. The definitions fill it, the walk and the help pages read it, and the tree hands it
// to the parser library and reads the results back into it (`command_tree.cpp`).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::cli {

//! An option or positional argument of one command.
struct Argument {
  enum class Kind { Value, Flag, Positional };
  //! The parser's own switches, which end the walk where they appear.
  enum class Switch { None, Help, Version };

  Kind kind = Kind::Value;
  Switch role = Switch::None;
  std::string positional_id;            //!< "udid", "args"; empty for an option
  std::string short_name;               //!< one letter; empty: none
  std::vector<std::string> long_names;  //!< without the dashes; the first is the one shown
  std::string value_name;               //!< "BIND"; what usage shows for the value
  std::string description;              //!< the whole help text: defaults and names included
  std::string default_text;             //!< read when the line does not give it; empty: none
  //! Values one occurrence takes (an option), or that the positional takes in all.
  std::size_t min_values = 1;
  std::size_t max_values = 1;
  bool required = false;
  bool hidden = false;      //!< accepted, never shown in help
  bool repeatable = false;  //!< each occurrence adds one value

  // What the line gave, filled by the parse.
  std::size_t count = 0;            //!< occurrences
  std::vector<std::string> values;  //!< as the walk handed them on, in line order

  bool positional() const { return kind == Kind::Positional; }
  bool takes_value() const { return max_values > 0; }
  //! "bind" for `--bind`.
  bool has_long_name(std::string_view name) const;
};

struct CommandNode {
  std::string word;
  std::vector<std::string> aliases;  //!< further words, listed in help
  std::string about;
  std::string footer;  //!< shown at the end of the help page
  std::string usage;   //!< the root's usage lines; below the root they are generated
  bool hidden = false;          //!< parses, but is left out of the listing
  bool requires_nested = false; //!< a line must choose one of `nested`
  std::vector<Argument> arguments;  //!< in declaration order
  std::vector<std::unique_ptr<CommandNode>> nested;
  const CommandNode* parent = nullptr;  //!< not owned; null at the root

  // What the line chose, filled by the parse.
  const CommandNode* chosen = nullptr;  //!< the nested command given, if any

  //! The nested command named `word` (or its alias), else null.
  const CommandNode* find_nested(std::string_view word) const;
};

//! A nested command under `parent`, with the help switch every command carries.
CommandNode& add_nested(CommandNode& parent, std::string word, std::string about = {});

//! Adds `-h, --help` to `command`.
void add_help_switch(CommandNode& command);
//! Adds a switch that takes no value, as `-{short_name}` and `--{long_name}`.
void add_switch(CommandNode& command, Argument::Switch role, std::string short_name, std::string long_name,
                std::string description);

}  // namespace kelmora::cli
