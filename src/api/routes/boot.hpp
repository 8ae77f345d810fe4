#pragma once
// POST /api/simulators/{udid}/boot: an iOS simulator boots through CoreSimulator's device
// objects, an Android emulator through the Android side; either way the answer is the device's
// record from a forced listing.
#include <functional>
#include <string>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

using BootDone = std::function<void(error::AppResult<void>)>;

//! Forgets the device's accessibility snapshots and stream session, boots it (no time limit),
//! gives it a fresh stream session and warms its accessibility snapshots before it answers.
//! The forgetting stays in effect when the boot fails.
void boot_ios_device(const AppState& state, std::string udid, BootDone done);

void boot_simulator(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
