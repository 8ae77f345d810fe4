#pragma once
// The stream session a device gets after a boot: whatever session the registry held for it is
// dropped, so that the next viewer attaches to the freshly booted display.
#include <functional>
#include <string_view>

#include "api/routes/app_state.hpp"

namespace kelmora::api::routes {

//! Drops the registry's session of `udid`, then calls `done` (on the calling thread).
void fresh_boot_session(const AppState& state, std::string_view udid, std::function<void()> done);

}  // namespace kelmora::api::routes
