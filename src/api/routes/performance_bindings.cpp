/*
 * Binds the performance answers to the service's state. The foreground lambda holds its own copy
 * of the state, so it can be called after the caller's reference has ended.
 */
#include "api/routes/performance_bindings.hpp"

#include <nlohmann/json.hpp>

#include "api/routes/foreground_bindings.hpp"
#include "api/routes/simulator_bindings.hpp"

namespace kelmora::api::routes {

PerformanceSources performance_sources(const AppState& state) {
  return {
      state.performance,
      [state](std::string udid, ForegroundProcessDone done) {
        performance_foreground_process(state, std::move(udid), std::move(done));
      },
      device_list_sources(state),
      state.performance_log_entries,
  };
}

}  // namespace kelmora::api::routes
