#include "cli/help_page.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/option_declaration.hpp"

namespace kelmora::cli {
namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

using Row = std::pair<std::string, std::string>;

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

bool is_visible(const CLI::Option* option) { return !option->get_group().empty(); }

std::vector<const CLI::App*> visible_subcommands(const CLI::App& command) {
  return command.get_subcommands(
      [](const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_group().empty(); });
}

std::vector<const CLI::App*> all_subcommands(const CLI::App& command) {
  return command.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); });
}

std::vector<const CLI::Option*> visible_options(const CLI::App& command) {
  auto options = command.get_options([](const CLI::Option* o) { return o->nonpositional() && is_visible(o); });
  // The parser's own switches close the list.
  std::stable_partition(options.begin(), options.end(), [&command](const CLI::Option* o) {
    return o != command.get_help_ptr() && o != command.get_version_ptr();
  });
  return options;
}

std::vector<const CLI::Option*> positionals(const CLI::App& command) {
  return command.get_options([](const CLI::Option* o) { return o->get_positional() && is_visible(o); });
}

std::string option_left_column(const CLI::Option& option) {
  std::string left = option.get_snames().empty() ? "    " : fmt::format("-{}, ", option.get_snames().front());
  return left + option_usage(option);
}

std::string subcommand_right_column(const CLI::App& sub) {
  std::string right = sub.get_description();
  if (!sub.get_aliases().empty()) {
    std::string aliases;
    for (const auto& alias : sub.get_aliases()) aliases += (aliases.empty() ? "" : ", ") + alias;
    right += fmt::format("{}[aliases: {}]", right.empty() ? "" : " ", aliases);
  }
  return right;
}

}  // namespace

std::string command_path(const CLI::App& command) {
  std::string path = command.get_name();
  for (const CLI::App* parent = command.get_parent(); parent != nullptr; parent = parent->get_parent())
    path = parent->get_name() + " " + path;
  return path;
}

std::string HelpFormatter::usage(const CLI::App& command) const {
  if (command.get_parent() == nullptr) return root_usage_;
  std::string out = command_path(command);
  if (!visible_options(command).empty()) out += " [OPTIONS]";
  for (const CLI::Option* option : visible_options(command))
    if (option->get_required()) out += " " + option_usage(*option);
  for (const CLI::Option* positional : positionals(command)) out += " " + option_usage(*positional);
  if (!all_subcommands(command).empty()) out += " <COMMAND>";
  return out;
}

std::string HelpFormatter::make_help(const CLI::App* command, std::string, CLI::AppFormatMode) const {
  std::string out;
  if (!command->get_description().empty()) out += command->get_description() + "\n\n";
  out += "Usage: " + usage(*command) + "\n";

  std::vector<Row> rows;
  for (const CLI::App* sub : visible_subcommands(*command)) rows.emplace_back(sub->get_name(), subcommand_right_column(*sub));
  if (!rows.empty()) out += "\nCommands:\n" + render_rows(rows);

  rows.clear();
  for (const CLI::Option* positional : positionals(*command))
    rows.emplace_back(option_usage(*positional), positional->get_description());
  if (!rows.empty()) out += "\nArguments:\n" + render_rows(rows);

  rows.clear();
  for (const CLI::Option* option : visible_options(*command))
    rows.emplace_back(option_left_column(*option), option->get_description());
  if (!rows.empty()) out += "\nOptions:\n" + render_rows(rows);

  if (!command->get_footer().empty()) out += "\n" + command->get_footer() + "\n";
  return out;
}

std::string help_page(const CLI::App& command) {
  return command.get_formatter()->make_help(&command, command.get_name(), CLI::AppFormatMode::Normal);
}

std::string error_report(std::string_view message, const CLI::App& command) {
  std::string usage = command_path(command);
  if (auto formatter = std::dynamic_pointer_cast<HelpFormatter>(command.get_formatter()))
    usage = formatter->usage(command);
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage);
}

void add_help_command(CLI::App& command) {
  CLI::App* help = command.add_subcommand(std::string(kHelpCommandWord), std::string(kHelpCommandAbout));
  help->add_option("COMMAND", CLI::callback_t{}, "")->type_name("COMMAND")->expected(0, -1);
  help->set_help_flag();
}

bool is_help_command(const CLI::App& command) {
  return command.get_name() == kHelpCommandWord && command.get_parent() != nullptr;
}

}  // namespace kelmora::cli
