#pragma once
// The stream session a device gets after a boot: a new session from the registry, its display
// started, so that the first viewer attaches to the freshly booted display at once.
#include <functional>
#include <string>

#include "app_state/app_state.hpp"

namespace kelmora::api::routes {

//! Gets or creates the session of `udid` and starts its display, then calls `done`. Failures are
//! logged at debug level and never change the boot's outcome; the registry keeps the session.
void fresh_boot_session(const AppState& state, std::string udid, std::function<void()> done);

}  // namespace kelmora::api::routes
