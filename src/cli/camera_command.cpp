// `camera` with `sources`, `start`, `switch`, `status` and `stop`.
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// Only `start` uses this default; `switch` declares its mirror option without one.
const DefaultText kStartMirror{[] { return std::string("auto"); }};

void define_camera(CommandNode& camera) {
  add_nested(camera, "sources");

  CommandNode& start = add_nested(camera, "start");
  // One positional holds both forms, because the optional device comes first and a single value
  // must be the bundle id. `camera start D B` stores two values in order, `camera start B` one,
  // and a third is refused by the walk.
  add_positional(start, {.id = "args", .value_name = "UDID_OR_BUNDLE_ID", .min_values = 1, .max_values = 2,
                         .help = "BUNDLE_ID, or UDID BUNDLE_ID: the app that sees the camera, after the device's name "
                                 "or UDID"});
  add_value_option(start, {.id = "file"});
  // May stand alone, so it is read with three_state, which keeps "absent", "no value" and "with a
  // value" apart.
  add_value_option(start, {.id = "webcam", .optional_value = true});
  add_value_option(start, {.id = "mirror", .default_text = &kStartMirror});

  CommandNode& camera_switch = add_nested(camera, "switch");
  add_udid_positional(camera_switch);
  add_value_option(camera_switch, {.id = "file"});
  add_value_option(camera_switch, {.id = "webcam", .optional_value = true});
  add_flag_option(camera_switch, {.id = "placeholder"});
  // With no default, leaving it out is read as absent, so the command can tell that from an
  // explicit "auto".
  add_value_option(camera_switch, {.id = "mirror"});

  add_udid_positional(add_nested(camera, "status"));
  add_udid_positional(add_nested(camera, "stop"));
  require_nested(camera);
}

// Branches compare against the kWord constants while define_camera spells the words out, so the
// two must stay equal.
error::Result<CameraCommand, ParseFailure> read_camera_subcommand(const CommandNode& nested) {
  namespace cc = camera_commands;
  ArgReader reader(nested);
  const std::string& word = nested.word;
  // Returns without calling finish, since nothing was read and no failure can be held.
  if (word == cc::Sources::kWord) return CameraCommand{cc::Sources{}};
  if (word == cc::Start::kWord) {
    cc::Start start;
    start.args = reader.list("args");
    start.file = reader.optional<std::string>("file", to_text);
    start.webcam = reader.three_state("webcam");
    start.mirror = reader.always<std::string>("mirror", to_text);
    return std::move(reader).finish<CameraCommand>(std::move(start));
  }
  if (word == cc::Switch::kWord) {
    cc::Switch camera_switch;
    camera_switch.udid = reader.optional<std::string>("udid", to_text);
    camera_switch.file = reader.optional<std::string>("file", to_text);
    camera_switch.webcam = reader.three_state("webcam");
    camera_switch.placeholder = reader.flag("placeholder");
    camera_switch.mirror = reader.optional<std::string>("mirror", to_text);
    return std::move(reader).finish<CameraCommand>(std::move(camera_switch));
  }
  if (word == cc::Status::kWord) {
    cc::Status status;
    status.udid = reader.optional<std::string>("udid", to_text);
    return std::move(reader).finish<CameraCommand>(std::move(status));
  }
  if (word == cc::Stop::kWord) {
    cc::Stop stop;
    stop.udid = reader.optional<std::string>("udid", to_text);
    return std::move(reader).finish<CameraCommand>(std::move(stop));
  }
  // Reached when a declared subcommand has no branch above, so a new one needs both its definition
  // and a branch.
  return unrecognized(nested);
}

// Instantiates the shared group reader, with read_camera_subcommand as the function for the nested
// command.
error::Result<Command, ParseFailure> read_camera(const CommandNode& camera) {
  return read_group<commands::Camera, CameraCommand>(camera, &read_camera_subcommand);
}

}  // namespace

const CommandDefinition kCameraDefinition{&define_camera, &read_camera};

}  // namespace kelmora::cli
