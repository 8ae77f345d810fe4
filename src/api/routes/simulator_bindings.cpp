/*
 * Gathers what the device-list functions of app_state need out of the service's state and forwards
 * to them. Both wrappers build the sources anew on each call, so they hold nothing between
 * requests.
 */
#include "api/routes/simulator_bindings.hpp"

#include <nlohmann/json.hpp>

#include "android/device_jobs.hpp"

namespace kelmora::api::routes {

app_state::DeviceListSources device_list_sources(const AppState& state) {
  return {
      state.registry,
      state.blocking_pool,
      state.simulator_inventory,
      state.device_value_texts,
      [pool = state.blocking_pool](app_state::DeviceValuesDone done) { android::android_device_values(pool, std::move(done)); },
      [pool = state.blocking_pool](std::string id, app_state::PayloadDone done) {
        // The payload function takes the pool by reference; the shared pointer captured here is
        // what keeps the pool alive for the call.
        android_simulator_payload(*pool, std::move(id), std::move(done));
      },
  };
}

void all_device_values(const AppState& state, bool force_refresh, app_state::DeviceValuesDone done) {
  app_state::all_device_values(device_list_sources(state), force_refresh, std::move(done));
}

void simulator_payload(const AppState& state, std::string id, app_state::PayloadDone done) {
  app_state::simulator_payload(device_list_sources(state), std::move(id), std::move(done));
}

}  // namespace kelmora::api::routes
