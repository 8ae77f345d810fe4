#include "cli/option_declaration.hpp"

#include <fmt/format.h>

namespace kelmora::cli {
namespace {

std::string option_names(std::string_view id, std::string_view short_name) {
  std::string names = long_option(id);
  if (!short_name.empty()) names = fmt::format("-{},{}", short_name, names);
  return names;
}

}  // namespace

std::string long_option(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

std::string value_name(std::string_view id) {
  std::string out;
  for (char c : id) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string option_usage(const CLI::Option& option) {
  std::string name = option.get_lnames().empty() ? "-" + option.get_snames().front() : "--" + option.get_lnames().front();
  if (option.get_items_expected_max() == 0) return name;
  return fmt::format("{} <{}>", name, option.get_type_name());
}

CLI::Option* add_value_option(CLI::App& command, const ValueOption& declared) {
  // Help shows the help text, then the default, then the accepted names.
  std::string description(declared.help);
  auto append = [&description](const std::string& part) {
    if (!description.empty()) description += ' ';
    description += part;
  };
  if (declared.default_text != nullptr) append(fmt::format("[default: {}]", declared.default_text->text()));
  if (!declared.possible_values.empty()) append(fmt::format("[possible values: {}]", declared.possible_values));

  CLI::Option* option = command.add_option(option_names(declared.id, declared.short_name), CLI::callback_t{}, description);
  option->type_name(value_name(declared.id));
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (declared.default_text != nullptr) option->default_str(declared.default_text->text());
  if (declared.hidden) option->group("");
  return option;
}

CLI::Option* add_flag_option(CLI::App& command, const FlagOption& declared) {
  const std::string description(declared.help);
  return command.add_flag(option_names(declared.id, declared.short_name), description);
}

void add_server_url_option(CLI::App& command) { add_value_option(command, {.id = "server_url", .hidden = true}); }

void add_device_option(CLI::App& command) {
  CLI::Option* option = add_value_option(command, {.id = "device", .help = "Override the simulator target for this command"});
  option->type_name("SIMULATOR_NAME_OR_UDID");
}

}  // namespace kelmora::cli
