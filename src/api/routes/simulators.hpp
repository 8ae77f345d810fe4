#pragma once
// The routes GET /api/simulators (the merged device list) and GET /api/simulators/{udid}/state
// (one device's display and foreground state).
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! The device state document of `value` for the path id `id`, at `now_ms` (Unix ms).
nlohmann::json device_state_document(std::string_view id, const nlohmann::json& value, std::uint64_t now_ms);

void list_simulators(const AppState& state, http::Request request, http::Responder respond);
void simulator_state(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
