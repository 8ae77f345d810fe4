/*
 * Translates short declarations of options, flags and positionals into the Argument records that
 * the parser and the help pages work from. Each add function appends one record to a command, so
 * the order of the calls is the order in which help lists the arguments. Names are derived from
 * the snake_case id unless the declaration gives another, and defaults and accepted names are
 * folded into the description text. The id of an option is not stored, only its long names are,
 * whereas a positional keeps its id. The two shared options at the end go through the same path.
 */
#include "cli/option_declaration.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelmora::cli {
namespace {

//! The long name shown: the id with dashes unless the declaration names another.
std::vector<std::string> long_names(std::string_view id, std::string_view long_name) {
  // long_option puts "--" in front, and the stored names go without it, so the first two
  // characters are cut: "local_stream_fps" becomes "--local-stream-fps" and then
  // "local-stream-fps". The list starts with this one name because option_usage shows the front
  // entry; aliases must be appended behind it.
  return {long_name.empty() ? long_option(id).substr(2) : std::string(long_name)};
}

// The space goes in only between parts, so an option without help text starts directly with its
// bracket, as in "[default: 100]".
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
  // Changes only the letters a to z, independent of the locale; digits and underscores pass
  // through unchanged.
  for (char c : id) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

std::string option_usage(const Argument& argument) {
  if (argument.positional()) {
    std::string name = fmt::format("[{}]", argument.value_name);
    if (argument.required) name = fmt::format("<{}>", argument.value_name);
    // Dots mark a positional that takes more than one value. Optional "args" with a maximum of 2
    // gives `[UDID_OR_FLOW]...`, and a single optional one gives `[UDID]`.
    if (argument.max_values > 1) name += "...";
    return name;
  }
  std::string name = argument.long_names.empty() ? "-" + argument.short_name : "--" + argument.long_names.front();
  // The value counts decide the form: a maximum of zero is a flag and shows its name alone, while
  // a minimum of zero is an option that may stand alone, so its value goes in brackets. The
  // maximum is tested first because a flag has both set to zero.
  if (argument.max_values == 0) return name;
  if (argument.min_values == 0) return fmt::format("{} [<{}>]", name, argument.value_name);
  return fmt::format("{} <{}>", name, argument.value_name);
}

void add_value_option(CommandNode& command, const ValueOption& declared) {
  // Help shows the help text, then the default, then the accepted names.
  std::string description(declared.help);
  if (declared.default_text != nullptr) append(description, fmt::format("[default: {}]", declared.default_text->text()));
  if (!declared.possible_values.empty()) append(description, fmt::format("[possible values: {}]", declared.possible_values));

  // The kind and the maximum are not set below, so a value option relies on Argument's own initial
  // values for them. Flags and positionals set both themselves.
  Argument& option = command.arguments.emplace_back();
  option.short_name = declared.short_name;
  option.long_names = long_names(declared.id, declared.long_name);
  option.value_name = declared.value_name.empty() ? value_name(declared.id) : std::string(declared.value_name);
  option.description = std::move(description);
  option.min_values = declared.optional_value ? 0 : 1;
  option.required = declared.required;
  option.hidden = declared.hidden;
  option.repeatable = declared.repeatable;
  if (!declared.hidden_alias.empty()) option.long_names.emplace_back(declared.hidden_alias);
  // Taken from the same source as the text shown in help, so the displayed default and the one
  // used for reading cannot drift apart. The possible values, by contrast, go into the description
  // only and are not stored for checking.
  if (declared.default_text != nullptr) option.default_text = declared.default_text->text();
}

void add_flag_option(CommandNode& command, const FlagOption& declared) {
  Argument& flag = command.arguments.emplace_back();
  flag.kind = Argument::Kind::Flag;
  flag.short_name = declared.short_name;
  flag.long_names = long_names(declared.id, declared.long_name);
  flag.description = declared.help;
  flag.min_values = flag.max_values = 0;
  if (!declared.visible_alias.empty()) {
    flag.long_names.emplace_back(declared.visible_alias);
    // Usage shows only the first long name, so the description is the place where a user learns of
    // the alias.
    append(flag.description, fmt::format("[aliases: --{}]", declared.visible_alias));
  }
}

void add_positional(CommandNode& command, const Positional& declared) {
  Argument& positional = command.arguments.emplace_back();
  positional.kind = Argument::Kind::Positional;
  positional.positional_id = declared.id;
  positional.value_name = declared.value_name;
  positional.min_values = declared.min_values;
  positional.max_values = declared.max_values;
  positional.required = declared.required;
  positional.description = declared.help;
}

void add_udid_positional(CommandNode& command, std::string_view help) {
  // A minimum of one applies only once the positional is given. It is not marked required, so the
  // device may be left out and usage shows `[UDID]`.
  add_positional(command, {.id = "udid", .value_name = "UDID", .min_values = 1, .max_values = 1, .help = help});
}

void add_server_url_option(CommandNode& command) {
  add_value_option(command, {.id = "server_url",
                             .help = "The KelMora service to use (else KELMORA_SERVER_URL); without one the command "
                                     "finds the local service or starts it"});
}

void add_device_option(CommandNode& command) {
  add_value_option(command, {.id = "device",
                             .help = "Override the simulator target for this command",
                             .value_name = "SIMULATOR_NAME_OR_UDID"});
}

}  // namespace kelmora::cli
