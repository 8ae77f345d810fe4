/*
 * Builds the shared state once from a configuration; the session registry and the `metrics` member
 * get the same counters object.
 */
#include "api/routes/app_state.hpp"

namespace kelmora::api::routes {

AppState AppState::create(config::Config config) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  // Has to come before the return, where `config` is moved into the state and can't be read any
  // more.
  auto advertisement = inspector::InspectorRegistryAdvertisement::create(config);
  return AppState{
      std::move(config),
      simulators::registry::SessionRegistry(metrics),
      std::make_shared<logs::LogRegistry>(),
      inspector::InspectorHub(std::move(advertisement)),
      metrics,
      std::make_shared<std::pair<std::mutex, performance::PerformanceState>>(),
      StreamClientForegroundRegistry(),
      std::make_shared<SimulatorInventoryState>(),
      AccessibilitySnapshotCache(),
      std::make_shared<auth::PairingGuard>(),
  };
}

}  // namespace kelmora::api::routes
