#pragma once
// The service state, declared for headers that only pass it by reference.

namespace kelmora::app_state {
struct AppState;
}  // namespace kelmora::app_state

namespace kelmora::api::routes {
// Callers name it api::routes::AppState.
using app_state::AppState;
}  // namespace kelmora::api::routes
