/*
 * Carries out one hardware action per command and acknowledges it. A command takes one of two
 * roads: it posts the action to the service when there is an address, or calls the native bridge
 * in this process and then tells the services that input has changed. The acknowledgement comes
 * last on both roads, after the action's status has been checked. A single visitor selects the
 * handler by command type, and the commands that need only a device share one template.
 */
#include "commands/device_action_commands.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "commands/device_input.hpp"
#include "commands/in_process_native.hpp"
#include "commands/positional_args.hpp"
#include "commands/service_url.hpp"

namespace kelmora::commands {
namespace {

// The positional arguments hold an optional device followed by the button, so they are split
// before the road is chosen: the device decides which road that is.
error::Status run_button(const cli::Cli& cli, const cli::commands::Button& command) {
  auto split = parse_optional_udid_value_args("button", command.args, "BUTTON");
  if (!split) return std::move(split).error();
  auto road = input_road(cli, split->first);
  if (!road) return std::move(road).error();
  if (road->url) {
    KELMORA_TRY_CONTEXT(service_button(*road->url, road->udid, split->second, command.duration_ms),
                        "press button " + split->second + " on " + road->udid);
  } else {
    KELMORA_TRY(native_status(in_process_bridge().press_button(road->udid, split->second, command.duration_ms)));
    // Needed on this road only: the input went straight to the device, so no service carried it.
    tell_services_input_changed(cli.server_url, road->udid);
  }
  return acknowledge("button", road->udid);
}

// Chooses its road by the explicit service address alone and does not go through input_road.
// Without such an address the crown is turned in this process.
error::Status run_crown(const cli::Cli& cli, const cli::commands::Crown& command) {
  auto udid = input_device(cli, command.udid);
  if (!udid) return std::move(udid).error();
  if (auto url = explicit_service_url(cli.server_url)) {
    KELMORA_TRY_CONTEXT(service_crown(*url, *udid, command.delta), "rotate the Digital Crown of " + *udid);
  } else {
    KELMORA_TRY(native_status(in_process_bridge().rotate_crown(*udid, command.delta)));
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("crown", *udid);
}

// The one-key commands: the service body's action and the native call of the in-process road.
template <class Native>
error::Status run_one_key(const cli::Cli& cli, const std::optional<std::string>& udid, std::string_view word,
                          std::string_view action, Native native) {
  // The word is what the user reads in the acknowledgement and in the error context, while the
  // action is the service's spelling, such as "appSwitcher". The callable gets the bridge and the
  // device, and must return a result that native_status accepts.
  auto road = input_road(cli, udid);
  if (!road) return std::move(road).error();
  if (road->url) {
    KELMORA_TRY_CONTEXT(post_action(*road->url, road->udid, {{"action", action}}),
                        std::string(word) + " on " + road->udid);
  } else {
    KELMORA_TRY(native_status(native(in_process_bridge(), road->udid)));
    tell_services_input_changed(cli.server_url, road->udid);
  }
  return acknowledge(word, road->udid);
}

using Bridge = native::bridge::NativeBridge;

}  // namespace

// An empty result means that the command belongs to another handler, which differs from a present
// status that holds an error. A caller has to test for presence before it reads the status.
std::optional<error::Status> run_device_action_command(const cli::Cli& cli) {
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        // The chain has to stay if constexpr: the lambda is instantiated for every command type,
        // and a plain if would also compile branches that use members such as udid or kWord for
        // types that lack them. A new command of this kind needs a branch here, or it falls
        // through to the empty result.
        if constexpr (std::is_same_v<C, cli::commands::Button>)
          return run_button(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Crown>)
          return run_crown(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::DismissKeyboard>)
          return run_one_key(cli, command.udid, C::kWord, "dismissKeyboard",
                             [](const Bridge& b, const std::string& u) { return b.send_key(u, 41, 0); });
        else if constexpr (std::is_same_v<C, cli::commands::Home>)
          return run_one_key(cli, command.udid, C::kWord, "home",
                             [](const Bridge& b, const std::string& u) { return b.press_home(u); });
        else if constexpr (std::is_same_v<C, cli::commands::AppSwitcher>)
          return run_one_key(cli, command.udid, C::kWord, "appSwitcher",
                             [](const Bridge& b, const std::string& u) { return b.open_app_switcher(u); });
        else if constexpr (std::is_same_v<C, cli::commands::RotateLeft>)
          return run_one_key(cli, command.udid, C::kWord, "rotateLeft",
                             [](const Bridge& b, const std::string& u) { return b.rotate_left(u); });
        else if constexpr (std::is_same_v<C, cli::commands::RotateRight>)
          return run_one_key(cli, command.udid, C::kWord, "rotateRight",
                             [](const Bridge& b, const std::string& u) { return b.rotate_right(u); });
        else
          return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora::commands
