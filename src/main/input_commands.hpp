#pragma once
// `kelmora key`, `key-sequence`, `key-combo`, `type`, `button`, `crown`, `dismiss-keyboard`,
// `home`, `app-switcher`, `rotate-left` and `rotate-right`: one input for one device, through
// the service or in this process, then {"action", "ok", "udid"} printed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "error/result.hpp"
#include "native/native_bridge.hpp"
#include "service_client/http_client.hpp"

namespace kelmora {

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

//! The status of the command when it is one of the above, else none.
std::optional<error::Status> run_input_command(const Cli& cli);

}  // namespace kelmora
