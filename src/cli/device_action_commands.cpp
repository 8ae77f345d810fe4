// The hardware commands with arguments of their own: `button` and `crown` (the one-word device
// actions take one optional UDID alone and share one definition).
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// The options keep a pointer to these objects, so they live at namespace scope rather than inside
// the define functions.
const DefaultText kButtonDuration{[] { return decimal_default(0); }};
const DefaultText kCrownDelta{[] { return float_default(50.0); }};

void define_button(CommandNode& button) {
  // The parser cannot tell a device from a button, so one or two values go into a single list,
  // which read_button passes on unsplit.
  add_positional(button, {.id = "args", .value_name = "UDID_OR_BUTTON", .min_values = 1, .max_values = 2,
                          .help = "BUTTON, or UDID BUTTON: home, lock, side, siri, apple-pay, volume-up, volume-down, "
                                  "mute, action, …, after the device's name or UDID"});
  add_value_option(button, {.id = "duration_ms", .default_text = &kButtonDuration});
}

error::Result<Command, ParseFailure> read_button(const CommandNode& command) {
  ArgReader reader(command);
  commands::Button button;
  button.args = reader.list("args");
  // The option has a default text, so there is a value to convert even when it was not typed: "0"
  // becomes 0.
  button.duration_ms = reader.always<std::uint32_t>("duration_ms", to_u32);
  return std::move(reader).finish<Command>(std::move(button));
}

void define_crown(CommandNode& crown) {
  add_udid_positional(crown);
  add_value_option(crown, {.id = "delta", .default_text = &kCrownDelta});
}

error::Result<Command, ParseFailure> read_crown(const CommandNode& command) {
  ArgReader reader(command);
  commands::Crown crown;
  crown.udid = reader.optional<std::string>("udid", to_text);
  // The default 50.0 arrives here as the text "50".
  crown.delta = reader.always<double>("delta", to_number);
  return std::move(reader).finish<Command>(std::move(crown));
}

}  // namespace

// Outside the unnamed namespace because the command table, in another source file, takes the
// address.
const CommandDefinition kButtonDefinition{&define_button, &read_button};
const CommandDefinition kCrownDefinition{&define_crown, &read_crown};

}  // namespace kelmora::cli
