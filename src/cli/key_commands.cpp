// The keyboard commands: `key`, `key-sequence`, `key-combo` and `type`.
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// The modifiers of `key` are a number, so their default is decimal text like the delays.
// `key-combo` takes its modifiers as text instead and has no default for them.
const DefaultText kKeyModifiers{[] { return decimal_default(0); }};
const DefaultText kKeyDuration{[] { return decimal_default(0); }};
const DefaultText kKeyPreDelay{[] { return decimal_default(0); }};
const DefaultText kKeyPostDelay{[] { return decimal_default(0); }};
// These two delays are not zero, so `key-sequence` and `type` pass on 100 and 12 when no delay is
// given. Both go through the same option, delay_ms, but each command needs its own object because
// the values differ.
const DefaultText kKeySequenceDelay{[] { return decimal_default(100); }};
const DefaultText kTypeDelay{[] { return decimal_default(12); }};

// One word is the key, two are the device and then the key. A key may be a character, a name or a
// number, so it stays text here and the forms listed in the help are not checked by this
// declaration.
void define_key(CommandNode& key) {
  add_positional(key, {.id = "args", .value_name = "UDID_OR_KEY", .min_values = 1, .max_values = 2,
                       .help = "KEY, or UDID KEY: a character (a, 7, /), a key name (enter, escape, tab, space, "
                               "backspace, up, down, left, right, home, end) or a HID usage number, after the "
                               "device's name or UDID"});
  add_value_option(key, {.id = "modifiers", .default_text = &kKeyModifiers});
  add_value_option(key, {.id = "duration_ms", .default_text = &kKeyDuration});
  add_value_option(key, {.id = "pre_delay_ms", .default_text = &kKeyPreDelay});
  add_value_option(key, {.id = "post_delay_ms", .default_text = &kKeyPostDelay});
}

error::Result<Command, ParseFailure> read_key(const CommandNode& command) {
  ArgReader reader(command);
  commands::Key key;
  key.args = reader.list("args");
  // Converted to a 32-bit number at this point, so text that is no number cannot reach the
  // command. The same option name in read_key_combo is kept as text.
  key.modifiers = reader.always<std::uint32_t>("modifiers", to_u32);
  key.duration_ms = reader.always<std::uint64_t>("duration_ms", to_u64);
  key.pre_delay_ms = reader.always<std::uint64_t>("pre_delay_ms", to_u64);
  key.post_delay_ms = reader.always<std::uint64_t>("post_delay_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(key));
}

void define_key_sequence(CommandNode& sequence) {
  add_udid_positional(sequence);
  // The alias is stored after the public name, and usage prints only the first one, so `--keys`
  // works on the line while help shows `--keycodes <KEYCODES>`.
  add_value_option(sequence, {.id = "keycodes", .hidden_alias = "keys", .required = true});
  add_value_option(sequence, {.id = "delay_ms", .default_text = &kKeySequenceDelay});
}

error::Result<Command, ParseFailure> read_key_sequence(const CommandNode& command) {
  ArgReader reader(command);
  commands::KeySequence sequence;
  sequence.udid = reader.optional<std::string>("udid", to_text);
  // `always` is right here without a default, because the option is required: a line that lacks it
  // is refused. The value remains one string; splitting it into codes is not done in this reading.
  sequence.keycodes = reader.always<std::string>("keycodes", to_text);
  sequence.delay_ms = reader.always<std::uint64_t>("delay_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(sequence));
}

void define_key_combo(CommandNode& combo) {
  add_udid_positional(combo);
  // Both options are required, so a usage line spells them out, and the device stays the only
  // positional. That leaves no doubt about what a lone word means, unlike in `key`, where it is
  // the key.
  add_value_option(combo, {.id = "modifiers", .required = true});
  add_value_option(combo, {.id = "key", .required = true});
}

error::Result<Command, ParseFailure> read_key_combo(const CommandNode& command) {
  ArgReader reader(command);
  commands::KeyCombo combo;
  combo.udid = reader.optional<std::string>("udid", to_text);
  combo.modifiers = reader.always<std::string>("modifiers", to_text);
  combo.key = reader.always<std::string>("key", to_text);
  return std::move(reader).finish<Command>(std::move(combo));
}

void define_type(CommandNode& type) {
  // The minimum is zero because the text may come from `--stdin` or `--file`, and the device may
  // be left out too. Two is the maximum, so text with spaces has to reach the program as one word,
  // quoted in the shell.
  add_positional(type, {.id = "args", .value_name = "UDID_OR_TEXT", .min_values = 0, .max_values = 2,
                        .help = "TEXT, or UDID TEXT: the text to type as written, spaces included, after the device's "
                                "name or UDID; with --stdin or --file, only the device"});
  add_flag_option(type, {.id = "stdin"});
  add_value_option(type, {.id = "file"});
  add_value_option(type, {.id = "delay_ms", .default_text = &kTypeDelay});
}

error::Result<Command, ParseFailure> read_type(const CommandNode& command) {
  ArgReader reader(command);
  commands::Type type;
  type.args = reader.list("args");
  // The text source is not settled here: the words, the flag and the path are passed on side by
  // side, and no conflict between them is declared.
  type.stdin = reader.flag("stdin");
  type.file = reader.optional<std::filesystem::path>("file", to_path);
  type.delay_ms = reader.always<std::uint64_t>("delay_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(type));
}

}  // namespace

// The dispatch to a command rests on these pairs. Every reading returns the same Command type,
// which is what lets commands with different fields share one definition type.
const CommandDefinition kKeyDefinition{&define_key, &read_key};
const CommandDefinition kKeySequenceDefinition{&define_key_sequence, &read_key_sequence};
const CommandDefinition kKeyComboDefinition{&define_key_combo, &read_key_combo};
const CommandDefinition kTypeDefinition{&define_type, &read_type};

}  // namespace kelmora::cli
