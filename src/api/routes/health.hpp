#pragma once
#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! The Android emulator GPU mode in force (KELMORA_ANDROID_GPU), "host" by default.
std::string android_gpu_mode_in_force();

//! The health report: keys in ascending byte order, every value computed anew.
nlohmann::json health_report(const AppState& state);

//! GET /api/health.
void health(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
