// The commands that touch the screen: `touch`, `tap`, `back` and `swipe`.
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// The phase is read back with `to_text`, so the option is not limited to a set of names here and
// lists no possible values.
const DefaultText kTouchPhase{[] { return std::string("began"); }};
// Numeric defaults are texts too and pass through the option's converter: "100" becomes 100 by way
// of `to_u64`. A default must therefore be something its own converter accepts.
const DefaultText kTouchDelay{[] { return decimal_default(100); }};

// `tap` has two separate timeouts: this one goes with the `expect_` options and starts at 5000,
// while `kTapWaitTimeout` belongs to `wait_timeout_ms` and starts at 0.
const DefaultText kTapExpectTimeout{[] { return decimal_default(5000); }};
const DefaultText kTapExpectMaxDepth{[] { return decimal_default(8); }};
const DefaultText kTapWaitTimeout{[] { return decimal_default(0); }};
const DefaultText kTapPollInterval{[] { return decimal_default(100); }};
const DefaultText kTapDuration{[] { return decimal_default(60); }};
const DefaultText kTapPreDelay{[] { return decimal_default(0); }};
const DefaultText kTapPostDelay{[] { return decimal_default(0); }};

const DefaultText kBackTimeout{[] { return decimal_default(5000); }};
const DefaultText kBackPollInterval{[] { return decimal_default(100); }};
//! The field `fallback_swipe`, which `--no-fallback-swipe` turns off.
const DefaultText kBackFallbackSwipe{[] { return flag_default(true); }};

// Kept apart from the tap defaults even where the numbers agree, so that changing one command's
// timing leaves the other's alone.
const DefaultText kSwipeDuration{[] { return decimal_default(350); }};
const DefaultText kSwipeSteps{[] { return decimal_default(12); }};
const DefaultText kSwipePreDelay{[] { return decimal_default(0); }};
const DefaultText kSwipePostDelay{[] { return decimal_default(0); }};

// Two values are a bare point, as in `10 20`; three put the device first, as in `phone 10 20`. The
// limits only count values and cannot tell a device from a coordinate.
void define_touch(CommandNode& touch) {
  add_positional(touch, {.id = "args", .value_name = "UDID_OR_POINT", .min_values = 2, .max_values = 3,
                         .help = "X Y, or UDID X Y: the point in screen points (fractions with --normalized), after "
                                 "the device's name or UDID"});
  add_value_option(touch, {.id = "phase", .default_text = &kTouchPhase});
  add_flag_option(touch, {.id = "normalized"});
  add_flag_option(touch, {.id = "down"});
  add_flag_option(touch, {.id = "up"});
  add_value_option(touch, {.id = "delay_ms", .default_text = &kTouchDelay});
}

// Copies the positional values as they were typed. They are not split into device and point or
// converted to numbers here, so whoever takes the `Touch` record has to do both, using the number
// of values to decide.
error::Result<Command, ParseFailure> read_touch(const CommandNode& command) {
  ArgReader reader(command);
  commands::Touch touch;
  touch.args = reader.list("args");
  touch.phase = reader.always<std::string>("phase", to_text);
  touch.normalized = reader.flag("normalized");
  // `down` and `up` are independent flags. Both are copied as given, together with the phase, and
  // no precedence between them is settled at this stage.
  touch.down = reader.flag("down");
  touch.up = reader.flag("up");
  touch.delay_ms = reader.always<std::uint64_t>("delay_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(touch));
}

// Accepts any number of positional values, none included, because the target may come from the
// selector options instead. A call such as `tap --id ok` has no positional value at all, so a
// minimum of one would refuse it.
void define_tap(CommandNode& tap) {
  add_positional(tap, {.id = "args", .value_name = "UDID_OR_TARGET", .min_values = 0, .max_values = kAnyNumber,
                       .help = "X Y (screen points, fractions with --normalized), a label text, or @eN (the Nth "
                               "element of `describe`), after an optional UDID; with --id, --label, --value or "
                               "--element-type, only the device"});
  // Declared one by one and not through `add_selector_options`, because the set differs: `tap` has
  // no `--index` here, and `--element-type` has no `--type` alias.
  add_value_option(tap, {.id = "id"});
  add_value_option(tap, {.id = "label"});
  add_value_option(tap, {.id = "value"});
  add_value_option(tap, {.id = "element_type"});
  // A second selector, with the same fields under an `expect_` prefix and an index as well. The
  // prefix keeps its ids apart from those of the tap target, so both can be given in one command.
  add_value_option(tap, {.id = "expect_id"});
  add_value_option(tap, {.id = "expect_label"});
  add_value_option(tap, {.id = "expect_value"});
  // The alias lets `--expect-type` be typed for this option; the value is still read under the id
  // `expect_element_type`.
  add_value_option(tap, {.id = "expect_element_type", .hidden_alias = "expect-type"});
  add_value_option(tap, {.id = "expect_index"});
  add_value_option(tap, {.id = "expect_timeout_ms", .default_text = &kTapExpectTimeout});
  add_value_option(tap, {.id = "expect_max_depth", .default_text = &kTapExpectMaxDepth});
  add_flag_option(tap, {.id = "expect_include_hidden"});
  add_value_option(tap, {.id = "wait_timeout_ms", .default_text = &kTapWaitTimeout});
  add_value_option(tap, {.id = "poll_interval_ms", .default_text = &kTapPollInterval});
  add_flag_option(tap, {.id = "normalized"});
  add_value_option(tap, {.id = "duration_ms", .default_text = &kTapDuration});
  add_value_option(tap, {.id = "pre_delay_ms", .default_text = &kTapPreDelay});
  add_value_option(tap, {.id = "post_delay_ms", .default_text = &kTapPostDelay});
}

// Fills the record field by field without weighing the fields against each other. Positional
// values and selector options may both be present in the result, so the code that runs the tap has
// to choose between them.
error::Result<Command, ParseFailure> read_tap(const CommandNode& command) {
  ArgReader reader(command);
  commands::Tap tap;
  tap.args = reader.list("args");
  tap.id = reader.optional<std::string>("id", to_text);
  tap.label = reader.optional<std::string>("label", to_text);
  tap.value = reader.optional<std::string>("value", to_text);
  tap.element_type = reader.optional<std::string>("element_type", to_text);
  tap.expect_id = reader.optional<std::string>("expect_id", to_text);
  tap.expect_label = reader.optional<std::string>("expect_label", to_text);
  tap.expect_value = reader.optional<std::string>("expect_value", to_text);
  tap.expect_element_type = reader.optional<std::string>("expect_element_type", to_text);
  // Absent and 0 are different results: `--expect-index 0` gives an optional holding 0, while
  // leaving the option out gives an empty one. Test for presence before using the number.
  tap.expect_index = reader.optional<std::size_t>("expect_index", to_size);
  // `always` is used for the options that were declared with a default text, `optional` for those
  // without one. Removing a default in `define_tap` therefore means changing the read here and the
  // type of the field.
  tap.expect_timeout_ms = reader.always<std::uint64_t>("expect_timeout_ms", to_u64);
  tap.expect_max_depth = reader.always<std::size_t>("expect_max_depth", to_size);
  tap.expect_include_hidden = reader.flag("expect_include_hidden");
  tap.wait_timeout_ms = reader.always<std::uint64_t>("wait_timeout_ms", to_u64);
  tap.poll_interval_ms = reader.always<std::uint64_t>("poll_interval_ms", to_u64);
  tap.normalized = reader.flag("normalized");
  tap.duration_ms = reader.always<std::uint64_t>("duration_ms", to_u64);
  tap.pre_delay_ms = reader.always<std::uint64_t>("pre_delay_ms", to_u64);
  tap.post_delay_ms = reader.always<std::uint64_t>("post_delay_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(tap));
}

void define_back(CommandNode& back) {
  add_udid_positional(back);
  add_value_option(back, {.id = "timeout_ms", .default_text = &kBackTimeout});
  add_value_option(back, {.id = "poll_interval_ms", .default_text = &kBackPollInterval});
  // Only the negative form exists. The flag is false when not given, so `read_back` has to invert
  // it to get the field's value.
  add_flag_option(back, {.id = "no_fallback_swipe"});
}

// The fallback swipe needs both that `--no-fallback-swipe` is missing and that the default text
// equals the text for true. With the flag the first test fails and the field is false; without it
// the default decides, so the field is true as things stand. Setting `kBackFallbackSwipe` to
// `flag_default(false)` would make it false in both cases, as there is no positive option.
error::Result<Command, ParseFailure> read_back(const CommandNode& command) {
  ArgReader reader(command);
  commands::Back back;
  back.udid = reader.optional<std::string>("udid", to_text);
  back.timeout_ms = reader.always<std::uint64_t>("timeout_ms", to_u64);
  back.poll_interval_ms = reader.always<std::uint64_t>("poll_interval_ms", to_u64);
  // Without the option the default text supplies the value.
  back.fallback_swipe = !reader.flag("no_fallback_swipe") && kBackFallbackSwipe.text() == flag_default(true);
  return std::move(reader).finish<Command>(std::move(back));
}

// Four values are the two points, as in `10 400 10 100`; a fifth is possible only as the device in
// front of them.
void define_swipe(CommandNode& swipe) {
  add_positional(swipe, {.id = "args", .value_name = "UDID_OR_POINTS", .min_values = 4, .max_values = 5,
                         .help = "START_X START_Y END_X END_Y, or UDID and the four: screen points (fractions with "
                                 "--normalized)"});
  add_flag_option(swipe, {.id = "normalized"});
  add_value_option(swipe, {.id = "duration_ms", .default_text = &kSwipeDuration});
  add_value_option(swipe, {.id = "steps", .default_text = &kSwipeSteps});
  add_value_option(swipe, {.id = "pre_delay_ms", .default_text = &kSwipePreDelay});
  add_value_option(swipe, {.id = "post_delay_ms", .default_text = &kSwipePostDelay});
}

// As in `read_touch`, the values stay unsplit text. `steps` is the one number read as 32 bits; the
// duration and the delays are 64 bits wide.
error::Result<Command, ParseFailure> read_swipe(const CommandNode& command) {
  ArgReader reader(command);
  commands::Swipe swipe;
  swipe.args = reader.list("args");
  swipe.normalized = reader.flag("normalized");
  swipe.duration_ms = reader.always<std::uint64_t>("duration_ms", to_u64);
  swipe.steps = reader.always<std::uint32_t>("steps", to_u32);
  swipe.pre_delay_ms = reader.always<std::uint64_t>("pre_delay_ms", to_u64);
  swipe.post_delay_ms = reader.always<std::uint64_t>("post_delay_ms", to_u64);
  return std::move(reader).finish<Command>(std::move(swipe));
}

}  // namespace

// Each definition pairs the function that declares a command's options with the one that reads
// them. The two must belong together, because the reader asks for ids that only its own
// counterpart declares.
const CommandDefinition kTouchDefinition{&define_touch, &read_touch};
const CommandDefinition kTapDefinition{&define_tap, &read_tap};
const CommandDefinition kBackDefinition{&define_back, &read_back};
const CommandDefinition kSwipeDefinition{&define_swipe, &read_swipe};

}  // namespace kelmora::cli
