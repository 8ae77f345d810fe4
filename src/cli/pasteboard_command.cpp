// `pasteboard` with `get` and `set`.
#include "cli/command_definition.hpp"

namespace kelmora::cli {
namespace {

void define_pasteboard(CommandNode& pasteboard) {
  // `get` needs nothing but the device, so it can use the shared positional. `set` also takes
  // text, and a lone word there is the text, not the device, hence its combined "args" list.
  add_udid_positional(add_nested(pasteboard, "get"));
  CommandNode& set = add_nested(pasteboard, "set");
  add_positional(set, {.id = "args", .value_name = "UDID_OR_TEXT", .min_values = 0, .max_values = 2,
                       .help = "TEXT, or UDID TEXT: the text to put on the pasteboard, after the device's name or "
                               "UDID; with --stdin or --file, only the device"});
  add_flag_option(set, {.id = "stdin"});
  add_value_option(set, {.id = "file"});
  require_nested(pasteboard);
}

error::Result<PasteboardCommand, ParseFailure> read_pasteboard_subcommand(const CommandNode& nested) {
  namespace pc = pasteboard_commands;
  ArgReader reader(nested);
  const std::string& word = nested.word;
  // Each branch asks only for names declared on its own nested command, and finishes the reader it
  // used. A word that matches neither falls through to the refusal at the end.
  if (word == pc::Get::kWord) {
    pc::Get get;
    get.udid = reader.optional<std::string>("udid", to_text);
    return std::move(reader).finish<PasteboardCommand>(std::move(get));
  }
  if (word == pc::Set::kWord) {
    pc::Set set;
    set.args = reader.list("args");
    set.stdin = reader.flag("stdin");
    set.file = reader.optional<std::filesystem::path>("file", to_path);
    return std::move(reader).finish<PasteboardCommand>(std::move(set));
  }
  return unrecognized(nested);
}

error::Result<Command, ParseFailure> read_pasteboard(const CommandNode& pasteboard) {
  // read_group is given the outer type and the nested reading, so this function adds no options of
  // its own; those of `get` and `set` belong to their nodes.
  return read_group<commands::Pasteboard, PasteboardCommand>(pasteboard, &read_pasteboard_subcommand);
}

}  // namespace

const CommandDefinition kPasteboardDefinition{&define_pasteboard, &read_pasteboard};

}  // namespace kelmora::cli
