#pragma once
// One input to one device from the command line: the road it takes (through the service that
// carries the device, else in this process), the service actions of the key, button and crown
// inputs, typing in this process, and the {"action", "ok", "udid"} answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "error/app_error.hpp"
#include "error/result.hpp"
#include "native/native_bridge.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::commands {

//! The resolved device and, when the input goes through the service, its URL.
struct InputRoad {
  std::string udid;
  std::optional<std::string> url;
};

//! The device from `udid`, `--device` and the service.
error::Result<std::string> input_device(const cli::Cli& cli, const std::optional<std::string>& udid);
//! The service that carries the device's input; none for the in-process road.
error::Result<std::optional<std::string>> input_service_url(const cli::Cli& cli, const std::string& udid);
//! Both of the above.
error::Result<InputRoad> input_road(const cli::Cli& cli, const std::optional<std::string>& udid);

//! `body` through the device's action route; only whether it succeeded.
error::Status post_action(std::string_view url, std::string_view udid, const nlohmann::json& body);
//! A native failure as the command line's error.
error::Status native_status(const error::AppResult<void>& result);
//! Prints {"action", "ok": true, "udid"}.
error::Status acknowledge(std::string_view action, const std::string& udid);

//! {"action": "key", "keyCode", "modifiers"} through `service_action`.
error::Status service_key(std::string_view url, std::string_view udid, std::uint16_t usage, std::uint32_t modifiers);
//! {"action": "keySequence", "delayMs", "keyCodes"} through `service_action`.
error::Status service_key_sequence(std::string_view url, std::string_view udid, const std::vector<std::uint16_t>& usages,
                                   std::uint64_t delay_ms);
//! {"action": "button", "button", "durationMs"} through `service_action`.
error::Status service_button(std::string_view url, std::string_view udid, std::string_view button,
                             std::uint32_t duration_ms);
//! {"action": "crown", "delta"} through `service_action`; a delta that is not finite goes as null.
error::Status service_crown(std::string_view url, std::string_view udid, double delta);

//! Types `text` through one native input session, sleeping `delay_ms` after every key; the
//! characters before one without a key stay typed.
error::Status type_text(const native::bridge::NativeBridge& bridge, std::string_view udid, std::string_view text,
                        std::uint64_t delay_ms);

}  // namespace kelmora::commands
