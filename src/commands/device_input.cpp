/*
 * Holds the steps the input commands share: finding the device, choosing between the service and
 * this process, and sending the input. An InputRoad with an address leads to the service
 * functions, which build a JSON body and meet in post_action; one without leads to the native
 * bridge, whose results native_status turns into command errors. Typing text in this process keeps
 * one input session open for the whole string.
 */
#include "commands/device_input.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "batch/hid_keys.hpp"
#include "control/step_jobs.hpp"
#include "commands/in_process_native.hpp"
#include "commands/service_url.hpp"
#include "text/utf8.hpp"

namespace kelmora::commands {

error::Status post_action(std::string_view url, std::string_view udid, const nlohmann::json& body) {
  return service_client::service_action_ok(url, udid, body, service_client::client_options_for(url));
}

error::Status native_status(const error::AppResult<void>& result) {
  if (!result.ok()) return cli_error(result.error());
  return {};
}

error::Status acknowledge(std::string_view action, const std::string& udid) {
  service_client::println_json({{"action", action}, {"ok", true}, {"udid", udid}});
  return {};
}

error::Result<std::string> input_device(const cli::Cli& cli, const std::optional<std::string>& udid) {
  return resolve_cli_device_udid(udid, cli.device, cli.server_url);
}

// The result has two layers: an error means the lookup failed, while success without an address
// tells the caller to use the native bridge.
error::Result<std::optional<std::string>> input_service_url(const cli::Cli& cli, const std::string& udid) {
  return command_service_url_for_udid(udid, cli.server_url, explicit_service_url(cli.server_url));
}

// The device comes first because the address is looked up for that device.
error::Result<InputRoad> input_road(const cli::Cli& cli, const std::optional<std::string>& udid) {
  auto device = input_device(cli, udid);
  if (!device) return std::move(device).error();
  auto url = input_service_url(cli, *device);
  if (!url) return std::move(url).error();
  return InputRoad{std::move(*device), std::move(*url)};
}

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
  // JSON has no NaN or infinity, so a delta that is not finite is sent as null.
  return post_action(url, udid, {{"action", "crown"}, {"delta", std::isfinite(delta) ? nlohmann::json(delta) : nlohmann::json(nullptr)}});
}

error::Status type_text(const native::bridge::NativeBridge& bridge, std::string_view udid, std::string_view text,
                        std::uint64_t delay_ms) {
  // The whole text is checked before a session is opened, so a refused character late in the
  // string leaves nothing half typed.
  if (auto refused = control::refuse_untypable_text(text)) return cli_error(*refused);
  auto session = bridge.create_input_session(udid);
  if (!session.ok()) return cli_error(session.error());
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Unit unit = text::decode_utf8(text, at);
    at += unit.length;
    // An invalid byte sequence is looked up as U+FFFD, the replacement character. A missing key
    // means that the check above and this table disagree, and the characters before it have
    // already been sent.
    const auto key = api::routes::hid_for_character(unit.valid ? unit.code_point : U'\uFFFD');
    if (!key) return error::Error("A checked character has no HID key.");
    KELMORA_TRY(native_status(session->send_key(key->usage, key->shift ? 1 : 0)));
    // The pause also follows the last character: three characters at 50 ms wait 150 ms in all.
    sleep_ms(delay_ms);
  }
  return {};
}

}  // namespace kelmora::commands
