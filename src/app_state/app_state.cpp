#include "app_state/app_state.hpp"

#include "runtime/child_run.hpp"
#include "runtime/run_bridge_action.hpp"
#include "native/log_entry.hpp"
#include "native/native_bridge.hpp"
#include "webkit/socket_discovery.hpp"

namespace kelmora::api::routes {
namespace {

// The newest entries of a device's log once its stream runs (started on first use), read on
// the blocking pool; none when the stream cannot be started.
performance::LogEntrySource performance_log_source(std::weak_ptr<logs::LogRegistry> logs,
                                                   std::weak_ptr<runtime::BlockingPool> pool) {
  return [logs, pool](std::string udid, std::size_t limit, std::function<void(performance::LogEntries)> done) {
    auto workers = pool.lock();
    if (!workers) return done(std::nullopt);
    auto finish = std::make_shared<std::function<void(performance::LogEntries)>>(std::move(done));
    workers->spawn(
        [logs, udid = std::move(udid), limit, finish] {
          auto registry = logs.lock();
          if (!registry || !registry->ensure_started(udid).ok()) return (*finish)(std::nullopt);
          std::vector<nlohmann::json> entries;
          for (const auto& entry : registry->snapshot(udid, limit)) entries.push_back(native::bridge::write_log_entry(entry));
          (*finish)(std::move(entries));
        },
        [finish] { (*finish)(std::nullopt); });
  };
}

}  // namespace

AppState AppState::create(config::Config config, std::shared_ptr<runtime::BlockingPool> pool) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  if (!pool) pool = std::make_shared<runtime::BlockingPool>();
  // The inventory does not own the pool: a listing that ends after the state is gone must not
  // be the one to tear its own pool down.
  auto list = [weak_pool = std::weak_ptr(pool)](SimulatorInventory::Done done) {
    auto pool = weak_pool.lock();
    if (!pool) return done(error::AppError::join_failure(kNativeBridgeJoinText, "task was cancelled"));
    run_bridge_action<SimulatorInventory::List>(*pool, [] { return native::bridge::NativeBridge().list_simulators(); },
                                               std::move(done));
  };
  auto inventory =
      std::make_shared<SimulatorInventory>(std::move(list), std::chrono::steady_clock::now, simulator_inventory_limits());
  auto advertisement = inspector::InspectorRegistryAdvertisement::create(config);
  auto log_registry = std::make_shared<logs::LogRegistry>();
  return AppState{
      std::move(config),
      simulators::registry::SessionRegistry(metrics, pool),
      log_registry,
      inspector::InspectorHub(std::move(advertisement), pool),
      metrics,
      performance::PerformanceRegistry(performance::HostTools::standard(),
                                       [weak_pool = std::weak_ptr(pool)](std::string program, std::vector<std::string> args,
                                                                         std::chrono::milliseconds timeout, runtime::ToolDone done) {
                                         auto pool = weak_pool.lock();
                                         if (!pool) {
                                           runtime::ChildRun refused;
                                           refused.start_error = "the blocking pool has shut down";
                                           return done(std::move(refused));
                                         }
                                         runtime::run_child(pool, std::move(program), std::move(args), timeout, std::move(done));
                                       }),
      StreamClientForegroundRegistry(),
      std::move(inventory),
      AccessibilitySnapshotCache(),
      std::make_shared<auth::PairingGuard>(),
      pool,
      AccessibilityRuntime::standard(pool),
      webkit::DiscoveryMonitors::create(webkit::pool_socket_finder(pool)),
      std::make_shared<webkit::RelaySet>(webkit::pool_socket_finder(pool)),
      std::make_shared<devtools::EndpointRegistry>(),
      performance_log_source(log_registry, pool),
      nullptr,
      nullptr,
  };
}

}  // namespace kelmora::api::routes
