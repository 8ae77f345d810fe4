// The preset and two-finger gesture commands: `gesture`, `pinch` and `rotate-gesture`.
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// Each default is a function that yields text, because an option's value is kept as text and
// converted by the typed reading. The objects sit at namespace scope since the declarations below
// keep only their addresses, which must stay valid for the whole process.
const DefaultText kGesturePreDelay{[] { return decimal_default(0); }};
const DefaultText kGesturePostDelay{[] { return decimal_default(0); }};

// Distances and angles use float_default because read_pinch converts them with to_number, while
// duration and steps use decimal_default to match the integer conversions to_u64 and to_u32. A
// default written in the wrong form would have to pass the wrong conversion.
const DefaultText kPinchStartDistance{[] { return float_default(160.0); }};
const DefaultText kPinchEndDistance{[] { return float_default(80.0); }};
const DefaultText kPinchAngle{[] { return float_default(0.0); }};
const DefaultText kPinchDuration{[] { return decimal_default(450); }};
const DefaultText kPinchSteps{[] { return decimal_default(12); }};

const DefaultText kRotateRadius{[] { return float_default(100.0); }};
const DefaultText kRotateDegrees{[] { return float_default(90.0); }};
const DefaultText kRotateDuration{[] { return decimal_default(500); }};
const DefaultText kRotateSteps{[] { return decimal_default(12); }};

constexpr std::string_view kCenterHelp =
    "[UDID] or [UDID] CENTER_X CENTER_Y: the device, then the gesture's center (screen points, fractions with "
    "--normalized)";

// One or two words are taken: `scroll-up` alone, or a device followed by `scroll-up`. The preset
// names appear only in the help text, so a new preset must be added there by hand, and an unknown
// name is not refused by this declaration.
void define_gesture(CommandNode& gesture) {
  add_positional(gesture, {.id = "args", .value_name = "UDID_OR_PRESET", .min_values = 1, .max_values = 2,
                           .help = "PRESET, or UDID PRESET: scroll-up, scroll-down, scroll-left, scroll-right, "
                                   "swipe-from-top-edge, swipe-from-left-edge, swipe-from-right-edge or "
                                   "swipe-from-bottom-edge"});
  add_value_option(gesture, {.id = "screen_width"});
  add_value_option(gesture, {.id = "screen_height"});
  add_flag_option(gesture, {.id = "normalized"});
  // Duration and delta carry no default, so leaving them out stays distinguishable from giving a
  // number. The two delays below do have one, the text "0", and so have a value on every line.
  add_value_option(gesture, {.id = "duration_ms"});
  add_value_option(gesture, {.id = "delta"});
  add_value_option(gesture, {.id = "pre_delay_ms", .default_text = &kGesturePreDelay});
  add_value_option(gesture, {.id = "post_delay_ms", .default_text = &kGesturePostDelay});
}

error::Result<Command, ParseFailure> read_gesture(const CommandNode& command) {
  ArgReader reader(command);
  commands::Gesture gesture;
  gesture.args = reader.list("args");
  gesture.screen_width = reader.optional<double>("screen_width", to_number);
  gesture.screen_height = reader.optional<double>("screen_height", to_number);
  gesture.normalized = reader.flag("normalized");
  // `optional` goes with options declared without a default, and `always` with those that have
  // one. Changing one side means changing the other: dropping the default of pre_delay_ms, for
  // instance, would leave `always` nothing to convert when the option is absent.
  gesture.duration_ms = reader.optional<std::uint64_t>("duration_ms", to_u64);
  gesture.delta = reader.optional<double>("delta", to_number);
  gesture.pre_delay_ms = reader.always<std::uint64_t>("pre_delay_ms", to_u64);
  gesture.post_delay_ms = reader.always<std::uint64_t>("post_delay_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(gesture));
}

// Between zero and three words fit the two forms in kCenterHelp: none, a device alone, two
// coordinates, or a device and two coordinates. So `pinch 120 300` gives a center without a
// device, and a third word in front of these names the device.
void define_pinch(CommandNode& pinch) {
  add_positional(pinch, {.id = "args", .value_name = "UDID_OR_CENTER", .min_values = 0, .max_values = 3,
                         .help = kCenterHelp});
  add_value_option(pinch, {.id = "start_distance", .default_text = &kPinchStartDistance});
  add_value_option(pinch, {.id = "end_distance", .default_text = &kPinchEndDistance});
  add_value_option(pinch, {.id = "angle_degrees", .default_text = &kPinchAngle});
  add_flag_option(pinch, {.id = "normalized"});
  add_value_option(pinch, {.id = "duration_ms", .default_text = &kPinchDuration});
  add_value_option(pinch, {.id = "steps", .default_text = &kPinchSteps});
}

error::Result<Command, ParseFailure> read_pinch(const CommandNode& command) {
  ArgReader reader(command);
  commands::Pinch pinch;
  // The words stay untouched text here. Which of them are coordinates depends on how many there
  // are, so they cannot be converted one by one as the options below are.
  pinch.args = reader.list("args");
  // With no options the distances are 160 and 80, so the default end distance is half the start.
  // Both pass through the same text conversion as a typed value.
  pinch.start_distance = reader.always<double>("start_distance", to_number);
  pinch.end_distance = reader.always<double>("end_distance", to_number);
  pinch.angle_degrees = reader.always<double>("angle_degrees", to_number);
  pinch.normalized = reader.flag("normalized");
  pinch.duration_ms = reader.always<std::uint64_t>("duration_ms", to_u64);
  pinch.steps = reader.always<std::uint32_t>("steps", to_u32);
  return std::move(reader).finish<Command>(std::move(pinch));
}

// Takes the same center words as `pinch` and shares its help text, so a change to the accepted
// forms has to be made in both declarations. Only the motion options differ: a radius and an angle
// in place of two distances.
void define_rotate_gesture(CommandNode& rotate) {
  add_positional(rotate, {.id = "args", .value_name = "UDID_OR_CENTER", .min_values = 0, .max_values = 3,
                          .help = kCenterHelp});
  add_value_option(rotate, {.id = "radius", .default_text = &kRotateRadius});
  add_value_option(rotate, {.id = "degrees", .default_text = &kRotateDegrees});
  add_flag_option(rotate, {.id = "normalized"});
  add_value_option(rotate, {.id = "duration_ms", .default_text = &kRotateDuration});
  add_value_option(rotate, {.id = "steps", .default_text = &kRotateSteps});
}

error::Result<Command, ParseFailure> read_rotate_gesture(const CommandNode& command) {
  ArgReader reader(command);
  commands::RotateGesture rotate;
  rotate.args = reader.list("args");
  rotate.radius = reader.always<double>("radius", to_number);
  rotate.degrees = reader.always<double>("degrees", to_number);
  rotate.normalized = reader.flag("normalized");
  rotate.duration_ms = reader.always<std::uint64_t>("duration_ms", to_u64);
  // Steps are held in 32 bits and the duration in 64. The template type, the conversion and the
  // field of the command must agree, so widening one of them means changing all three.
  rotate.steps = reader.always<std::uint32_t>("steps", to_u32);
  return std::move(reader).finish<Command>(std::move(rotate));
}

}  // namespace

// Each definition pairs a declaring function with its reading. The reading asks for arguments by
// the names its partner declared, so the two must be renamed together; the compiler cannot notice
// a mismatch between these strings.
const CommandDefinition kGestureDefinition{&define_gesture, &read_gesture};
const CommandDefinition kPinchDefinition{&define_pinch, &read_pinch};
const CommandDefinition kRotateGestureDefinition{&define_rotate_gesture, &read_rotate_gesture};

}  // namespace kelmora::cli
