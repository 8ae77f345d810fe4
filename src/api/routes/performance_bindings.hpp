#pragma once
// The performance answers' sources built from the service's state.
#include "api/routes/performance.hpp"
#include "app_state/app_state.hpp"

namespace kelmora::api::routes {

//! The state's performance registry and log entries, the app in front with a 3 s freshness,
//! and the device list.
PerformanceSources performance_sources(const AppState& state);

}  // namespace kelmora::api::routes
