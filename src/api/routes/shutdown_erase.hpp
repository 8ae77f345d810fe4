#pragma once
// POST /api/simulators/{udid}/shutdown and POST /api/simulators/{udid}/erase: the service forgets
// the device's accessibility snapshots and stream session, then the simulator tool stops or
// wipes it. Shutdown answers the device's fresh record, erase {"ok": true}.
#include <optional>
#include <string_view>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

void shutdown_simulator(const AppState& state, http::Request request, http::Responder respond);
void erase_simulator(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
