#pragma once
// The simulator inventory as clients see it: device values (the native record plus its live
// display state), the merged list with booted devices first, single-device answers, and the
// routes GET /api/simulators and GET /api/simulators/{udid}/state.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "native/simulator.hpp"

namespace kelmora::api::routes {

//! One iOS simulator's device value: the record plus "privateDisplay".
nlohmann::json simulator_device_value(const simulators::registry::SessionRegistry& registry,
                                      const native::bridge::Simulator& simulator);

//! Device values sorted stably, booted ones first (a missing or non-boolean "isBooted" counts
//! as not booted), as the merged list orders its Android values.
void sort_booted_first(std::vector<nlohmann::json>& values);

using DeviceValuesDone = std::function<void(error::AppResult<std::vector<nlohmann::json>>)>;
using PayloadDone = std::function<void(error::AppResult<nlohmann::json>)>;

//! Every device value, booted ones first.
void all_device_values(const AppState& state, bool force_refresh, DeviceValuesDone done);
//! {"simulator": <device value>} from a forced listing; `NotFound` "Unknown simulator <id>".
void simulator_payload(const AppState& state, std::string id, PayloadDone done);

//! The device state document of `value` for the path id `id`, at `now_ms` (Unix ms).
nlohmann::json device_state_document(std::string_view id, const nlohmann::json& value, std::uint64_t now_ms);

void list_simulators(const AppState& state, http::Request request, http::Responder respond);
void simulator_state(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
