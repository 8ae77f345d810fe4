#include "cli/option_declaration.hpp"

#include <fmt/format.h>

namespace kelmora::cli {
namespace {

std::string option_names(std::string_view id, std::string_view long_name, std::string_view short_name) {
  std::string names = long_name.empty() ? long_option(id) : "--" + std::string(long_name);
  if (!short_name.empty()) names = fmt::format("-{},{}", short_name, names);
  return names;
}

void append(std::string& description, const std::string& part) {
  if (!description.empty()) description += ' ';
  description += part;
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
  if (option.get_positional()) {
    std::string name = fmt::format("[{}]", option.get_type_name());
    if (option.get_required()) name = fmt::format("<{}>", option.get_type_name());
    if (option.get_items_expected_max() > 1) name += "...";
    return name;
  }
  std::string name = option.get_lnames().empty() ? "-" + option.get_snames().front() : "--" + option.get_lnames().front();
  if (option.get_items_expected_max() == 0) return name;
  if (option.get_items_expected_min() == 0) return fmt::format("{} [<{}>]", name, option.get_type_name());
  return fmt::format("{} <{}>", name, option.get_type_name());
}

CLI::Option* add_value_option(CLI::App& command, const ValueOption& declared) {
  // Help shows the help text, then the default, then the accepted names.
  std::string description(declared.help);
  if (declared.default_text != nullptr) append(description, fmt::format("[default: {}]", declared.default_text->text()));
  if (!declared.possible_values.empty()) append(description, fmt::format("[possible values: {}]", declared.possible_values));

  std::string names = option_names(declared.id, declared.long_name, declared.short_name);
  if (!declared.hidden_alias.empty()) names += ",--" + std::string(declared.hidden_alias);
  CLI::Option* option = command.add_option(names, CLI::callback_t{}, description);
  option->type_name(value_name(declared.id));
  if (declared.repeatable) {
    option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  if (declared.optional_value) option->expected(0, 1);
  if (declared.required) option->required();
  if (declared.default_text != nullptr) option->default_str(declared.default_text->text());
  if (declared.hidden) option->group("");
  return option;
}

CLI::Option* add_flag_option(CLI::App& command, const FlagOption& declared) {
  std::string description(declared.help);
  std::string names = option_names(declared.id, declared.long_name, declared.short_name);
  if (!declared.visible_alias.empty()) {
    names += ",--" + std::string(declared.visible_alias);
    append(description, fmt::format("[aliases: --{}]", declared.visible_alias));
  }
  // A non-const string would be taken as the variable to bind.
  const std::string& text = description;
  return command.add_flag(names, text);
}

CLI::Option* add_positional(CLI::App& command, const Positional& declared) {
  CLI::Option* option = command.add_option(std::string(declared.id), CLI::callback_t{}, "");
  option->type_name(std::string(declared.value_name));
  option->expected(static_cast<int>(declared.min_values),
                   declared.max_values == kAnyNumber ? -1 : static_cast<int>(declared.max_values));
  // A list takes values past its minimum; the walk keeps it within its maximum.
  if (declared.max_values > 1) option->allow_extra_args()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (declared.required) option->required();
  return option;
}

CLI::Option* add_udid_positional(CLI::App& command) {
  return add_positional(command, {.id = "udid", .value_name = "UDID", .min_values = 1, .max_values = 1});
}

void add_server_url_option(CLI::App& command) { add_value_option(command, {.id = "server_url", .hidden = true}); }

void add_device_option(CLI::App& command) {
  CLI::Option* option = add_value_option(command, {.id = "device", .help = "Override the simulator target for this command"});
  option->type_name("SIMULATOR_NAME_OR_UDID");
}

}  // namespace kelmora::cli
