/*
 * Turns the gesture, pinch and rotate commands into touch input on one device and prints an
 * acknowledgement as JSON. A preset gesture goes to the service for Android; for other devices it
 * becomes a swipe sent through the service or played here, depending on its coordinates. Pinch and
 * rotate share one template that computes two-finger frames and plays them in this process. After
 * input played here, the services are told that it changed. Coordinates and frames are computed
 * before input starts, so a bad value stops the command without touching the device.
 */
#include "commands/gesture_commands.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/gesture_input.hpp"
#include "commands/in_process_native.hpp"
#include "commands/positional_args.hpp"
#include "commands/service_url.hpp"
#include "commands/touch_input.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

// Every preset is "began", three "moved" a quarter of the way apart, and "ended".
constexpr std::uint32_t kPresetSteps = 4;

// An absent option becomes an explicit JSON null, so the key is still present in the service
// action.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

// Plays one named preset, with optional waits before and after it. The acknowledgement is printed
// only after the input and the second wait.
error::Status run_gesture(const cli::Cli& cli, const cli::commands::Gesture& command) {
  auto split = parse_optional_udid_value_args("gesture", command.args, "PRESET");
  if (!split) return std::move(split).error();
  const std::string& preset = split->second;
  auto device = resolve_cli_device_udid(split->first, cli.device, cli.server_url);
  if (!device) return std::move(device).error();
  const std::string& udid = *device;
  // Two outcomes must be kept apart: the lookup itself failing, which ends the command, and
  // succeeding without an address, which leaves the in-process road.
  auto url = command_service_url_for_udid(udid, cli.server_url, explicit_service_url(cli.server_url));
  if (!url) return std::move(url).error();
  if (service_client::is_android_device_id(udid)) {
    if (!*url) return error::Error("Android command requires KelMora service.");
    sleep_ms(command.pre_delay_ms);
    // The service lays the preset out on the emulator's screen.
    KELMORA_TRY(service_client::service_action_ok(**url, udid,
                                       {{"action", "gesture"},
                                        {"delta", optional_json(command.delta)},
                                        {"durationMs", optional_json(command.duration_ms)},
                                        {"preset", preset},
                                        {"steps", kPresetSteps}},
                                       service_client::client_options_for(**url)));
  } else {
    // The service carries the swipe only when the coordinates are normalized and an address
    // exists. With screen coordinates it is played here even if a service is running.
    const bool through_service = command.normalized && url->has_value();
    auto points = gesture_coordinates(udid, preset, command.screen_width, command.screen_height, command.delta,
                                      command.normalized);
    // Checked before the wait below, so an unusable preset or size is reported at once.
    if (!points.ok()) return cli_error(points.error());
    // A duration given by the user wins; otherwise the preset's own default applies.
    const std::uint64_t duration_ms = command.duration_ms.value_or(points->default_duration_ms);
    sleep_ms(command.pre_delay_ms);
    if (through_service)
      KELMORA_TRY(service_swipe(**url, udid, points->start, points->end, duration_ms, kPresetSteps));
    else if (auto swiped = perform_swipe(in_process_bridge(), udid, points->start, points->end, duration_ms,
                                         kPresetSteps);
             !swiped.ok())
      return cli_error(swiped.error());
    // Needed only for the swipe played here; one sent through the service skips it.
    if (!through_service) tell_services_input_changed(cli.server_url, udid);
  }
  sleep_ms(command.post_delay_ms);
  service_client::println_json({{"action", "gesture"}, {"ok", true}, {"preset", preset}, {"udid", udid}});
  return {};
}

// A two-finger gesture: the frames computed for the resolved device, played in this process.
template <class Frames>
error::Status run_two_finger(const cli::Cli& cli, std::string_view word, std::string_view kind,
                             const std::vector<std::string>& args, std::uint64_t duration_ms, Frames frames_for) {
  // Splits off the optional device and the optional centre point; a missing centre is passed on as
  // empty for the frame function to handle.
  auto split = parse_optional_udid_point_args(word, args);
  if (!split) return std::move(split).error();
  auto device = resolve_cli_device_udid(split->udid, cli.device, cli.server_url);
  if (!device) return std::move(device).error();
  // Refused before any frames are computed, since pinch and rotate have no Android road here.
  if (service_client::is_android_device_id(*device))
    return error::Error(fmt::format("Android {} gestures are not supported by the ADB input bridge.", kind));
  // The caller's function gets the resolved device, not the typed one, and its failure returns
  // before any touch is sent.
  auto frames = frames_for(*device, split->center_x, split->center_y);
  if (!frames.ok()) return cli_error(frames.error());
  if (auto played = run_multitouch_frames(in_process_bridge(), *device, std::move(*frames), duration_ms); !played.ok())
    return cli_error(played.error());
  // Reached only after all frames played without error, so a failed gesture sends no notice and
  // prints no acknowledgement.
  tell_services_input_changed(cli.server_url, *device);
  service_client::println_json({{"action", word}, {"ok", true}, {"udid", *device}});
  return {};
}

// The command's own word appears in argument errors and the acknowledgement, while "pinch" is used
// only in the Android message.
error::Status run_pinch(const cli::Cli& cli, const cli::commands::Pinch& c) {
  return run_two_finger(cli, c.kWord, "pinch", c.args, c.duration_ms,
                        [&](const std::string& udid, std::optional<double> x, std::optional<double> y) {
                          return pinch_frames(udid, x, y, c.start_distance, c.end_distance, c.angle_degrees,
                                              c.normalized, c.steps);
                        });
}

// The last two frame arguments are in the opposite order to the pinch call: steps comes before
// normalized here.
error::Status run_rotate_gesture(const cli::Cli& cli, const cli::commands::RotateGesture& c) {
  return run_two_finger(cli, c.kWord, "rotate", c.args, c.duration_ms,
                        [&](const std::string& udid, std::optional<double> x, std::optional<double> y) {
                          return rotate_gesture_frames(udid, x, y, c.radius, c.degrees, c.steps, c.normalized);
                        });
}

}  // namespace

// Gives an empty result for a command that is not a gesture, so the caller can tell "not handled"
// from a handled command's status.
std::optional<error::Status> run_gesture_command(const cli::Cli& cli) {
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        // Compile-time branches, because each handler accepts only its own command type.
        if constexpr (std::is_same_v<C, cli::commands::Gesture>)
          return run_gesture(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Pinch>)
          return run_pinch(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::RotateGesture>)
          return run_rotate_gesture(cli, command);
        else
          return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora::commands
