/*
 * Turns a node of the command tree into the text a user sees: a full help page, or an error
 * followed by a usage line. Small filters first pick the visible subcommands, options and
 * positionals; their entries become two-column rows, which one function aligns for each section.
 * The usage text is built from the same filters and shared by the help page and the error report,
 * so the two agree. Nothing is cached, and the filters return pointers into the node, so the tree
 * must stay unchanged while a page is built. The file also adds the `help` command to a node and
 * recognizes it.
 */
#include "cli/help_page.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/option_declaration.hpp"

namespace kelmora::cli {
namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

using Row = std::pair<std::string, std::string>;

// Works in two passes, since the padding depends on the longest left entry. With "get" and
// "rotate" the width is 6, so "get" is padded to six characters before the two-space gap. A row
// without a description is written unpadded and leaves no trailing spaces.
std::string render_rows(const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    if (right.empty())
      out += fmt::format("  {}\n", left);
    else
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
  }
  return out;
}

// Nodes with an empty word are left out along with the hidden ones, as there would be nothing to
// print in the left column.
std::vector<const CommandNode*> visible_subcommands(const CommandNode& command) {
  std::vector<const CommandNode*> subs;
  for (const auto& sub : command.nested)
    if (!sub->word.empty() && !sub->hidden) subs.push_back(sub.get());
  return subs;
}

std::vector<const Argument*> visible_options(const CommandNode& command) {
  std::vector<const Argument*> options;
  for (const Argument& argument : command.arguments)
    if (!argument.positional() && !argument.hidden) options.push_back(&argument);
  // The parser's own switches close the list.
  std::stable_partition(options.begin(), options.end(),
                        [](const Argument* o) { return o->role == Argument::Switch::None; });
  return options;
}

std::vector<const Argument*> positionals(const CommandNode& command) {
  std::vector<const Argument*> found;
  for (const Argument& argument : command.arguments)
    if (argument.positional() && !argument.hidden) found.push_back(&argument);
  return found;
}

// The four spaces stand in for a short name such as "-p, ", which is also four characters wide, so
// the long names line up whether or not an option has a short one.
std::string option_left_column(const Argument& option) {
  std::string left = option.short_name.empty() ? "    " : fmt::format("-{}, ", option.short_name);
  return left + option_usage(option);
}

// Aliases are joined with commas and follow the description. A command with the text "Stop it" and
// the aliases a and b gives "Stop it [aliases: a, b]"; without a description the bracket comes
// first, with no space before it.
std::string subcommand_right_column(const CommandNode& sub) {
  std::string right = sub.about;
  if (!sub.aliases.empty()) {
    std::string aliases;
    for (const auto& alias : sub.aliases) aliases += (aliases.empty() ? "" : ", ") + alias;
    right += fmt::format("{}[aliases: {}]", right.empty() ? "" : " ", aliases);
  }
  return right;
}

//! Without the "Usage: " label; several lines for the root.
std::string usage(const CommandNode& command) {
  // Only the root has no parent, and its usage is written by hand instead of being derived from
  // its arguments.
  if (command.parent == nullptr) return command.usage;
  std::string out = command_path(command);
  if (!visible_options(command).empty()) out += " [OPTIONS]";
  // Required options are spelled out even though [OPTIONS] already covers them, so the line shows
  // what cannot be left out. For `key-combo` the part after the path is `[OPTIONS] --modifiers
  // <MODIFIERS> --key <KEY> [UDID]`.
  for (const Argument* option : visible_options(command))
    if (option->required) out += " " + option_usage(*option);
  for (const Argument* positional : positionals(command)) out += " " + option_usage(*positional);
  if (!command.nested.empty()) out += " <COMMAND>";
  return out;
}

}  // namespace

std::string command_path(const CommandNode& command) {
  std::string path = command.word;
  // Climbs towards the root and puts each parent's word in front, so the result reads from the
  // root down.
  for (const CommandNode* parent = command.parent; parent != nullptr; parent = parent->parent)
    path = parent->word + " " + path;
  return path;
}

std::string help_page(const CommandNode& command) {
  std::string out;
  if (!command.about.empty()) out += command.about + "\n\n";
  out += "Usage: " + usage(command) + "\n";

  std::vector<Row> rows;
  for (const CommandNode* sub : visible_subcommands(command)) rows.emplace_back(sub->word, subcommand_right_column(*sub));
  if (!rows.empty()) out += "\nCommands:\n" + render_rows(rows);

  // The same vector serves all three sections, so it has to be emptied in between; otherwise the
  // commands would be printed again among the arguments.
  rows.clear();
  for (const Argument* positional : positionals(command))
    rows.emplace_back(option_usage(*positional), positional->description);
  if (!rows.empty()) out += "\nArguments:\n" + render_rows(rows);

  rows.clear();
  for (const Argument* option : visible_options(command))
    rows.emplace_back(option_left_column(*option), option->description);
  if (!rows.empty()) out += "\nOptions:\n" + render_rows(rows);

  if (!command.footer.empty()) out += "\n" + command.footer + "\n";
  return out;
}

std::string error_report(std::string_view message, const CommandNode& command) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage(command));
}

void add_help_command(CommandNode& command) {
  CommandNode& help = add_nested(command, std::string(kHelpCommandWord), std::string(kHelpCommandAbout));
  // The help command has no help switch of its own.
  help.arguments.clear();
  // Has to come after the clear above, which would remove it. With a minimum of zero a bare `help`
  // is accepted, and having no upper bound lets it name a command at any depth; usage shows it as
  // `[COMMAND]...`.
  add_positional(help, {.id = "COMMAND", .value_name = "COMMAND", .min_values = 0, .max_values = kAnyNumber});
}

bool is_help_command(const CommandNode& command) {
  // The parent check keeps a root that happens to be named "help" from being taken for the help
  // command.
  return command.word == kHelpCommandWord && command.parent != nullptr;
}

}  // namespace kelmora::cli
