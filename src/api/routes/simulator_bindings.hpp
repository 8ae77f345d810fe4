#pragma once
// The device list built from the service's state: the inventory, the live sessions and the
// Android jobs on the blocking pool.
#include <string>

#include "app_state/app_state.hpp"
#include "app_state/device_list.hpp"

namespace kelmora::api::routes {

//! The list's sources; its Android functions hold the blocking pool only.
app_state::DeviceListSources device_list_sources(const AppState& state);

//! `app_state::all_device_values` over the state's sources.
void all_device_values(const AppState& state, bool force_refresh, app_state::DeviceValuesDone done);
//! `app_state::simulator_payload` over the state's sources.
void simulator_payload(const AppState& state, std::string id, app_state::PayloadDone done);

}  // namespace kelmora::api::routes
