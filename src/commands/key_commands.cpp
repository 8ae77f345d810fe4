/*
 * Runs the keyboard commands: one key, a key sequence, a key combination and typed text. Each
 * handler settles the device, then parses its keys or reads its text, then sends the input through
 * the service or the in-process bridge, and at the end acknowledges the command. Input sent from
 * this process bypasses the service, so the handlers follow it with a notice that the device's
 * input changed.
 */
#include "commands/key_commands.hpp"

#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "batch/key_parsers.hpp"
#include "commands/device_input.hpp"
#include "commands/in_process_native.hpp"
#include "commands/pasteboard_command.hpp"
#include "commands/positional_args.hpp"
#include "commands/service_url.hpp"
#include "service_client/device_selection.hpp"

namespace kelmora::commands {
namespace {

// Bridges the two error types: a parser's AppError becomes the command line's error with the same
// message, and a value is moved out unchanged.
template <class T>
error::Result<T> parsed(error::AppResult<T> result) {
  if (!result.ok()) return cli_error(result.error());
  return std::move(*result);
}

error::Status run_key(const cli::Cli& cli, const cli::commands::Key& command) {
  auto split = parse_optional_udid_value_args("key", command.args, "KEY");
  if (!split) return std::move(split).error();
  auto udid = input_device(cli, split->first);
  if (!udid) return std::move(udid).error();
  auto usage = parsed(batch::parse_hid_key(split->second));
  if (!usage) return std::move(usage).error();
  // The key has been parsed by now, so a mistyped name is reported at once and not after the
  // delay.
  sleep_ms(command.pre_delay_ms);
  auto url = input_service_url(cli, *udid);
  if (!url) return std::move(url).error();
  // The service request carries no duration, so it serves only plain presses; a hold runs in this
  // process even when a service address is available.
  if (*url && command.duration_ms == 0) {
    KELMORA_TRY_CONTEXT(service_key(**url, *udid, *usage, command.modifiers),
                        "send key " + split->second + " to " + *udid);
  } else if (command.duration_ms > 0 && command.modifiers == 0) {
    // The press and the release are separate events here, and the session has to stay open across
    // the pause between them.
    auto session = in_process_bridge().create_input_session(*udid);
    if (!session.ok()) return cli_error(session.error());
    KELMORA_TRY(native_status(session->send_key_event(*usage, true)));
    sleep_ms(command.duration_ms);
    KELMORA_TRY(native_status(session->send_key_event(*usage, false)));
  } else {
    KELMORA_TRY(native_status(in_process_bridge().send_key(*udid, *usage, command.modifiers)));
  }
  // True when the key was sent from this process: either there is no service, or there is one but
  // the hold went past it, as with a 500 ms duration.
  if (!*url || command.duration_ms > 0) tell_services_input_changed(cli.server_url, *udid);
  sleep_ms(command.post_delay_ms);
  return acknowledge("key", *udid);
}

error::Status run_key_sequence(const cli::Cli& cli, const cli::commands::KeySequence& command) {
  auto udid = input_device(cli, command.udid);
  if (!udid) return std::move(udid).error();
  // The whole list is parsed before anything is sent, so one bad entry stops the command with no
  // key pressed.
  auto usages = parsed(batch::parse_key_list(command.keycodes));
  if (!usages) return std::move(usages).error();
  auto url = input_service_url(cli, *udid);
  if (!url) return std::move(url).error();
  // The service gets the list and the delay in one request and does its own pacing; the loop below
  // does the pacing locally.
  if (*url) {
    KELMORA_TRY_CONTEXT(service_key_sequence(**url, *udid, *usages, command.delay_ms), "send key sequence to " + *udid);
  } else {
    auto session = in_process_bridge().create_input_session(*udid);
    if (!session.ok()) return cli_error(session.error());
    for (std::size_t i = 0; i < usages->size(); ++i) {
      // Pauses fall between keys, not after the last: three keys with a delay of 100 ms wait 200
      // ms in all.
      if (i > 0) sleep_ms(command.delay_ms);
      KELMORA_TRY(native_status(session->send_key((*usages)[i], 0)));
    }
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("key-sequence", *udid);
}

error::Status run_key_combo(const cli::Cli& cli, const cli::commands::KeyCombo& command) {
  auto udid = input_device(cli, command.udid);
  if (!udid) return std::move(udid).error();
  // Modifiers are parsed before the key, so when both are wrong the error names the modifiers.
  auto mask = parsed(batch::parse_modifier_mask(command.modifiers));
  if (!mask) return std::move(mask).error();
  auto usage = parsed(batch::parse_hid_key(command.key));
  if (!usage) return std::move(usage).error();
  auto url = input_service_url(cli, *udid);
  if (!url) return std::move(url).error();
  if (*url) {
    KELMORA_TRY_CONTEXT(service_key(**url, *udid, *usage, *mask), "send key combo to " + *udid);
  } else {
    KELMORA_TRY(native_status(in_process_bridge().send_key(*udid, *usage, *mask)));
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("key-combo", *udid);
}

error::Status run_type(const cli::Cli& cli, const cli::commands::Type& command) {
  // The argument splitter has to know whether the text comes from elsewhere, since that changes
  // what the positional words can mean.
  const bool from_input = command.stdin || command.file.has_value();
  auto split = parse_optional_udid_text_args("type", command.args, from_input, TextSpaces::Keep);
  if (!split) return std::move(split).error();
  auto udid = input_device(cli, split->first);
  if (!udid) return std::move(udid).error();
  // Read after the device is settled, so a command without a usable device fails before it
  // consumes standard input.
  auto text = read_text_input(split->second, command.stdin, command.file);
  if (!text) return std::move(text).error();
  // Android text goes through the service, and without a service address the command fails. Other
  // devices are typed on from this process, with no check for a service.
  if (service_client::is_android_device_id(*udid)) {
    auto url = command_service_url(cli.server_url);
    if (!url) return std::move(url).error();
    KELMORA_TRY_CONTEXT(post_action(*url, *udid, {{"action", "type"}, {"delayMs", command.delay_ms}, {"text", *text}}),
                        "type text on " + *udid);
  } else {
    // Must come before the typing, so that explain_in_process_failure knows which device to look
    // up if it fails.
    note_in_process_device(*udid);
    KELMORA_TRY(type_text(in_process_bridge(), *udid, *text, command.delay_ms));
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("type", *udid);
}

}  // namespace

// An empty result means the command is none of the four handled here, which differs from a handled
// command that failed.
std::optional<error::Status> run_key_command(const cli::Cli& cli) {
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        // `if constexpr` drops the branches that do not match, so each handler is compiled only
        // with its own command type.
        if constexpr (std::is_same_v<C, cli::commands::Key>)
          return run_key(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::KeySequence>)
          return run_key_sequence(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::KeyCombo>)
          return run_key_combo(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Type>)
          return run_type(cli, command);
        else
          return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora::commands
