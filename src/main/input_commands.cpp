/*
 * Carries out the key, text, button, crown and navigation commands. run_input_command picks a
 * handler by the command's type; the handler resolves the device, reads its arguments and chooses
 * a road: a JSON action to the service, or a call on the native bridge in this process. Input sent
 * natively is followed by tell_services_input_changed, since no service had a part in it. Errors
 * return early, so acknowledge prints its line only once the input has gone out.
 */
#include "main/input_commands.hpp"

#include <cmath>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch/hid_keys.hpp"
#include "batch/key_parsers.hpp"
#include "control/step_jobs.hpp"
#include "main/in_process_native.hpp"
#include "main/media_commands.hpp"
#include "main/positional_args.hpp"
#include "main/service_url.hpp"
#include "service_client/device_selection.hpp"
#include "text/utf8.hpp"

namespace kelmora {
namespace {

using nlohmann::json;

error::Status post_action(std::string_view url, std::string_view udid, const json& body) {
  return cli::service_action_ok(url, udid, body, cli::client_options_for(url));
}

error::Status native_status(const error::AppResult<void>& result) {
  if (!result.ok()) return cli_error(result.error());
  return {};
}

template <class T>
error::Result<T> parsed(error::AppResult<T> result) {
  if (!result.ok()) return cli_error(result.error());
  return std::move(*result);
}

// action here is the command word, not the service's action name: a key sequence is printed as
// key-sequence although its body says keySequence.
error::Status acknowledge(std::string_view action, const std::string& udid) {
  cli::println_json({{"action", action}, {"ok", true}, {"udid", udid}});
  return {};
}

// The resolved device and, when the input goes through the service, its URL.
struct Road {
  std::string udid;
  std::optional<std::string> url;
};

error::Result<std::string> resolve(const Cli& cli, const std::optional<std::string>& udid) {
  return resolve_cli_device_udid(udid, cli.device, cli.server_url);
}

// The answer has three forms: an error, a URL, or success with an empty optional, which means the
// in-process road. Callers therefore test twice, first !url for the error and then *url for the
// road.
error::Result<std::optional<std::string>> device_rule(const Cli& cli, const std::string& udid) {
  return command_service_url_for_udid(udid, cli.server_url, explicit_service_url(cli.server_url));
}

// Joins both lookups for handlers with nothing to do between them; the key handlers call them
// apart, so that a key that does not parse fails before the road is looked up.
error::Result<Road> road_for(const Cli& cli, const std::optional<std::string>& udid) {
  auto device = resolve(cli, udid);
  if (!device) return std::move(device).error();
  auto url = device_rule(cli, *device);
  if (!url) return std::move(url).error();
  return Road{std::move(*device), std::move(*url)};
}

// Three ways to send. With a URL and no duration the service takes the key, as its body has no
// duration field. A duration without modifiers is played natively even when there is a URL: key
// down, sleep, key up, so 500 holds the key for 500 ms. What is left goes to the bridge's send_key
// with the modifier mask.
error::Status run_key(const Cli& cli, const commands::Key& command) {
  auto split = parse_optional_udid_value_args("key", command.args, "KEY");
  if (!split) return std::move(split).error();
  auto udid = resolve(cli, split->first);
  if (!udid) return std::move(udid).error();
  auto usage = parsed(cli::parse_hid_key(split->second));
  if (!usage) return std::move(usage).error();
  // Waits only after the arguments have parsed, so a mistyped key fails at once; the road is
  // chosen after the wait, close to the moment of sending.
  sleep_ms(command.pre_delay_ms);
  auto url = device_rule(cli, *udid);
  if (!url) return std::move(url).error();
  if (*url && command.duration_ms == 0) {
    KELMORA_TRY(service_key(**url, *udid, *usage, command.modifiers));
  } else if (command.duration_ms > 0 && command.modifiers == 0) {
    auto session = in_process_bridge().create_input_session(*udid);
    if (!session.ok()) return cli_error(session.error());
    KELMORA_TRY(native_status(session->send_key_event(*usage, true)));
    sleep_ms(command.duration_ms);
    KELMORA_TRY(native_status(session->send_key_event(*usage, false)));
  } else {
    KELMORA_TRY(native_status(in_process_bridge().send_key(*udid, *usage, command.modifiers)));
  }
  // The opposite of the condition for the service road above: with a URL and a duration of 500 the
  // input went out natively, so the services still have to be told.
  if (!*url || command.duration_ms > 0) tell_services_input_changed(cli.server_url, *udid);
  sleep_ms(command.post_delay_ms);
  return acknowledge("key", *udid);
}

error::Status run_key_sequence(const Cli& cli, const commands::KeySequence& command) {
  auto udid = resolve(cli, command.udid);
  if (!udid) return std::move(udid).error();
  auto usages = parsed(cli::parse_key_list(command.keycodes));
  if (!usages) return std::move(usages).error();
  auto url = device_rule(cli, *udid);
  if (!url) return std::move(url).error();
  if (*url) {
    KELMORA_TRY(service_key_sequence(**url, *udid, *usages, command.delay_ms));
  } else {
    auto session = in_process_bridge().create_input_session(*udid);
    if (!session.ok()) return cli_error(session.error());
    // The delay lies between keys, not after the last: three keys at 50 ms sleep twice, 100 ms in
    // all. The one session serves the whole list.
    for (std::size_t i = 0; i < usages->size(); ++i) {
      if (i > 0) sleep_ms(command.delay_ms);
      KELMORA_TRY(native_status(session->send_key((*usages)[i], 0)));
    }
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("key-sequence", *udid);
}

error::Status run_key_combo(const Cli& cli, const commands::KeyCombo& command) {
  auto udid = resolve(cli, command.udid);
  if (!udid) return std::move(udid).error();
  auto mask = parsed(cli::parse_modifier_mask(command.modifiers));
  if (!mask) return std::move(mask).error();
  auto usage = parsed(cli::parse_hid_key(command.key));
  if (!usage) return std::move(usage).error();
  auto url = device_rule(cli, *udid);
  if (!url) return std::move(url).error();
  if (*url) {
    KELMORA_TRY(service_key(**url, *udid, *usage, *mask));
  } else {
    KELMORA_TRY(native_status(in_process_bridge().send_key(*udid, *usage, *mask)));
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("key-combo", *udid);
}

// The road depends on the device id alone: an Android device gets the whole text in one service
// request, with the delay in the body, and other devices are typed on natively, key by key, even
// when a server URL was given.
error::Status run_type(const Cli& cli, const commands::Type& command) {
  const bool from_input = command.stdin || command.file.has_value();
  auto split = parse_optional_udid_text_args("type", command.args, from_input);
  if (!split) return std::move(split).error();
  auto udid = resolve(cli, split->first);
  if (!udid) return std::move(udid).error();
  auto text = read_text_input(split->second, command.stdin, command.file);
  if (!text) return std::move(text).error();
  if (cli::is_android_device_id(*udid)) {
    auto url = command_service_url(cli.server_url);
    if (!url) return std::move(url).error();
    KELMORA_TRY(post_action(*url, *udid, {{"action", "type"}, {"delayMs", command.delay_ms}, {"text", *text}}));
  } else {
    KELMORA_TRY(type_text(in_process_bridge(), *udid, *text, command.delay_ms));
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("type", *udid);
}

error::Status run_button(const Cli& cli, const commands::Button& command) {
  auto split = parse_optional_udid_value_args("button", command.args, "BUTTON");
  if (!split) return std::move(split).error();
  auto road = road_for(cli, split->first);
  if (!road) return std::move(road).error();
  if (road->url) {
    KELMORA_TRY(service_button(*road->url, road->udid, split->second, command.duration_ms));
  } else {
    KELMORA_TRY(native_status(in_process_bridge().press_button(road->udid, split->second, command.duration_ms)));
    tell_services_input_changed(cli.server_url, road->udid);
  }
  return acknowledge("button", road->udid);
}

// Only an explicit server URL leads to the service here; device_rule is not asked, so without one
// the crown is turned natively for whatever device was resolved.
error::Status run_crown(const Cli& cli, const commands::Crown& command) {
  auto udid = resolve(cli, command.udid);
  if (!udid) return std::move(udid).error();
  if (auto url = explicit_service_url(cli.server_url)) {
    KELMORA_TRY(service_crown(*url, *udid, command.delta));
  } else {
    KELMORA_TRY(native_status(in_process_bridge().rotate_crown(*udid, command.delta)));
    tell_services_input_changed(cli.server_url, *udid);
  }
  return acknowledge("crown", *udid);
}

// The one-key commands: the service body's action and the native call of the in-process road.
template <class Native>
error::Status run_one_key(const Cli& cli, const std::optional<std::string>& udid, std::string_view word,
                          std::string_view action, Native native) {
  // word is what the acknowledgement prints, action what the service reads; native is called on
  // the in-process road alone, and gets the bridge and the resolved udid.
  auto road = road_for(cli, udid);
  if (!road) return std::move(road).error();
  if (road->url) {
    KELMORA_TRY(post_action(*road->url, road->udid, {{"action", action}}));
  } else {
    KELMORA_TRY(native_status(native(in_process_bridge(), road->udid)));
    tell_services_input_changed(cli.server_url, road->udid);
  }
  return acknowledge(word, road->udid);
}

using Bridge = native::bridge::NativeBridge;

}  // namespace

error::Status service_key(std::string_view url, std::string_view udid, std::uint16_t usage, std::uint32_t modifiers) {
  return post_action(url, udid, {{"action", "key"}, {"keyCode", usage}, {"modifiers", modifiers}});
}

error::Status service_key_sequence(std::string_view url, std::string_view udid, const std::vector<std::uint16_t>& usages,
                                   std::uint64_t delay_ms) {
  return post_action(url, udid, {{"action", "keySequence"}, {"delayMs", delay_ms}, {"keyCodes", usages}});
}

error::Status service_button(std::string_view url, std::string_view udid, std::string_view button,
                             std::uint32_t duration_ms) {
  return post_action(url, udid, {{"action", "button"}, {"button", button}, {"durationMs", duration_ms}});
}

error::Status service_crown(std::string_view url, std::string_view udid, double delta) {
  return post_action(url, udid, {{"action", "crown"}, {"delta", std::isfinite(delta) ? nlohmann::json(delta) : nlohmann::json(nullptr)}});
}

error::Status type_text(const native::bridge::NativeBridge& bridge, std::string_view udid, std::string_view text,
                        std::uint64_t delay_ms) {
  auto session = bridge.create_input_session(udid);
  if (!session.ok()) return cli_error(session.error());
  // at moves on by the byte length of each decoded unit, not by one: for é, two bytes in UTF-8, it
  // goes from 0 to 2. An empty text opens the session and succeeds without a key.
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Unit unit = text::decode_utf8(text, at);
    at += unit.length;
    // Bytes that are not valid UTF-8 become the replacement character, so the key lookup and the
    // error message have a real code point to work with.
    const char32_t c = unit.valid ? unit.code_point : U'\uFFFD';
    auto key = api::routes::hid_for_character(c);
    if (!key)
      return error::Error(
          fmt::format("Unsupported character for HID typing: {}", api::routes::quoted_character(c)));
    KELMORA_TRY(native_status(session->send_key(key->usage, key->shift ? 1 : 0)));
    // Also runs after the last key, unlike the delay in run_key_sequence: three characters at 50
    // ms sleep 150 ms.
    sleep_ms(delay_ms);
  }
  return {};
}

// An empty optional means the command is not one of these and the caller may try elsewhere; a
// command that failed still gives a filled optional, with the error in it.
std::optional<error::Status> run_input_command(const Cli& cli) {
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        // if constexpr leaves the branches of other types uninstantiated, which the chain needs:
        // run_key takes only a Key, and command.udid need not exist in every alternative. A new
        // input command needs its branch here, or it falls through to the empty result.
        if constexpr (std::is_same_v<C, commands::Key>)
          return run_key(cli, command);
        else if constexpr (std::is_same_v<C, commands::KeySequence>)
          return run_key_sequence(cli, command);
        else if constexpr (std::is_same_v<C, commands::KeyCombo>)
          return run_key_combo(cli, command);
        else if constexpr (std::is_same_v<C, commands::Type>)
          return run_type(cli, command);
        else if constexpr (std::is_same_v<C, commands::Button>)
          return run_button(cli, command);
        else if constexpr (std::is_same_v<C, commands::Crown>)
          return run_crown(cli, command);
        else if constexpr (std::is_same_v<C, commands::DismissKeyboard>)
          return run_one_key(cli, command.udid, C::kWord, "dismissKeyboard",
                             [](const Bridge& b, const std::string& u) { return b.send_key(u, 41, 0); });
        else if constexpr (std::is_same_v<C, commands::Home>)
          return run_one_key(cli, command.udid, C::kWord, "home",
                             [](const Bridge& b, const std::string& u) { return b.press_home(u); });
        else if constexpr (std::is_same_v<C, commands::AppSwitcher>)
          return run_one_key(cli, command.udid, C::kWord, "appSwitcher",
                             [](const Bridge& b, const std::string& u) { return b.open_app_switcher(u); });
        else if constexpr (std::is_same_v<C, commands::RotateLeft>)
          return run_one_key(cli, command.udid, C::kWord, "rotateLeft",
                             [](const Bridge& b, const std::string& u) { return b.rotate_left(u); });
        else if constexpr (std::is_same_v<C, commands::RotateRight>)
          return run_one_key(cli, command.udid, C::kWord, "rotateRight",
                             [](const Bridge& b, const std::string& u) { return b.rotate_right(u); });
        else
          return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora
