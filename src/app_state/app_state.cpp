#include "app_state/app_state.hpp"

#include "runtime/run_bridge_action.hpp"
#include "native/native_bridge.hpp"
#include "webkit/socket_discovery.hpp"

namespace kelmora::api::routes {

AppState AppState::create(config::Config config, std::shared_ptr<runtime::BlockingPool> pool) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  if (!pool) pool = std::make_shared<runtime::BlockingPool>();
  // The inventory does not own the pool: a listing that ends after the state is gone must not
  // be the one to tear its own pool down.
  auto inventory = std::make_shared<SimulatorInventory>([weak_pool = std::weak_ptr(pool)](SimulatorInventory::Done done) {
    auto pool = weak_pool.lock();
    if (!pool) return done(error::AppError::join_failure(kNativeBridgeJoinText, "task was cancelled"));
    run_bridge_action<SimulatorInventory::List>(*pool, [] { return native::bridge::NativeBridge().list_simulators(); },
                                               std::move(done));
  });
  auto advertisement = inspector::InspectorRegistryAdvertisement::create(config);
  return AppState{
      std::move(config),
      simulators::registry::SessionRegistry(metrics, pool),
      std::make_shared<logs::LogRegistry>(),
      inspector::InspectorHub(std::move(advertisement), pool),
      metrics,
      std::make_shared<std::pair<std::mutex, performance::PerformanceState>>(),
      StreamClientForegroundRegistry(),
      std::move(inventory),
      AccessibilitySnapshotCache(),
      std::make_shared<auth::PairingGuard>(),
      pool,
      AccessibilityRuntime::standard(pool),
      webkit::DiscoveryMonitors::create(webkit::pool_socket_finder(pool)),
      std::make_shared<webkit::RelaySet>(webkit::pool_socket_finder(pool)),
      std::make_shared<devtools::EndpointRegistry>(),
  };
}

}  // namespace kelmora::api::routes
