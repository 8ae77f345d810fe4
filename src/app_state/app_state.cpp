/*
 * Builds the service's state and wires its parts together. Registries held by value live in one
 * shared block that AppState refers to by reference; the other services hang on it as shared
 * pointers. The blocking pool is made or taken first, because nearly all later parts run work on
 * it. Callbacks written here hold the pool weakly and lock it when called, and each one still
 * calls its continuation with a failure or an empty result when the pool is gone.
 */
#include "app_state/app_state.hpp"

#include "accessibility/snapshot_cache.hpp"
#include "accessibility/runtime.hpp"
#include "app_state/device_value_texts.hpp"
#include "app_state/simulator_inventory.hpp"
#include "app_state/stream_client_foreground.hpp"
#include "auth/pairing_guard.hpp"
#include "devtools/endpoint_registry.hpp"
#include "devtools/io/listener_discovery.hpp"
#include "inspector/inspector_hub.hpp"
#include "logs/log_registry.hpp"
#include "metrics/counters.hpp"
#include "performance/registry.hpp"
#include "runtime/blocking_pool.hpp"
#include "simulators/registry.hpp"
#include "webkit/target_relay.hpp"
#include "webkit/discovery_monitor.hpp"
#include "runtime/child_run.hpp"
#include "runtime/run_bridge_action.hpp"
#include "native/log_entry.hpp"
#include "native/native_bridge.hpp"
#include "webkit/socket_discovery.hpp"

namespace kelmora::app_state {
namespace {

// The newest entries of a device's log once its stream runs (started on first use), read on
// the blocking pool; none when the stream cannot be started.
performance::LogEntrySource performance_log_source(std::weak_ptr<logs::LogRegistry> logs,
                                                   std::weak_ptr<runtime::BlockingPool> pool) {
  // Holds both weakly, so a log source that outlives the state keeps neither the registry nor the
  // pool alive.
  return [logs, pool](std::string udid, std::size_t limit, std::function<void(performance::LogEntries)> done) {
    auto workers = pool.lock();
    if (!workers) return done(std::nullopt);
    // Either the task or its cancel function will finish the read, so both need the same
    // continuation; moving it into one would leave the other without it.
    auto finish = std::make_shared<std::function<void(performance::LogEntries)>>(std::move(done));
    workers->spawn(
        [logs, udid = std::move(udid), limit, finish] {
          auto registry = logs.lock();
          // The registry is locked only when the task runs, so one that went away while the task
          // was queued gives none. The stream has to be started before the snapshot is taken.
          if (!registry || !registry->ensure_started(udid).ok()) return (*finish)(std::nullopt);
          std::vector<nlohmann::json> entries;
          for (const auto& entry : registry->snapshot(udid, limit)) entries.push_back(native::bridge::write_log_entry(entry));
          (*finish)(std::move(entries));
        },
        [finish] { (*finish)(std::nullopt); });
  };
}

}  // namespace

// Its members must stay at one address, since AppState keeps references to them.
struct AppState::Shared {
  simulators::registry::SessionRegistry registry;
  inspector::InspectorHub inspectors;
  performance::PerformanceRegistry performance;
  StreamClientForegroundRegistry stream_clients;
  accessibility::AccessibilitySnapshotCache accessibility_cache;
};

// The references bind through shared_, not through the parameter, which has been moved from. This
// needs shared_ to be declared before them in the class, as members are initialized in the order
// of their declaration.
AppState::AppState(std::shared_ptr<Shared> shared, config::Config config)
    : shared_(std::move(shared)),
      config(std::move(config)),
      registry(shared_->registry),
      inspectors(shared_->inspectors),
      performance(shared_->performance),
      stream_clients(shared_->stream_clients),
      accessibility_cache(shared_->accessibility_cache) {}

AppState AppState::create(config::Config config, std::shared_ptr<runtime::BlockingPool> pool) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  if (!pool) pool = std::make_shared<runtime::BlockingPool>();
  // The inventory does not own the pool: a listing that ends after the state is gone must not
  // be the one to tear its own pool down.
  auto list = [weak_pool = std::weak_ptr(pool)](SimulatorInventory::Done done) {
    // Locked for each listing: the strong pointer lasts until the call below has queued its work,
    // and without a pool the caller gets a join failure.
    auto pool = weak_pool.lock();
    if (!pool) return done(error::AppError::join_failure(runtime::kNativeBridgeJoinText, "task was cancelled"));
    runtime::run_bridge_action<SimulatorInventory::List>(*pool, [] { return native::bridge::NativeBridge().list_simulators(); },
                                               std::move(done));
  };
  auto inventory =
      std::make_shared<SimulatorInventory>(std::move(list), std::chrono::steady_clock::now, simulator_inventory_limits());
  // Reads the configuration while it is still whole; it is moved into the state further down.
  auto advertisement = inspector::InspectorRegistryAdvertisement::create(config);
  auto log_registry = std::make_shared<logs::LogRegistry>();
  // The block is built as a temporary and then moved into its shared allocation, so each member
  // type has to be movable, and the values must follow the order of the struct's fields.
  // References to the members are taken only afterwards, from the final place.
  auto shared = std::make_shared<Shared>(Shared{
      simulators::registry::SessionRegistry(metrics, pool),
      inspector::InspectorHub(std::move(advertisement), pool),
      performance::PerformanceRegistry(performance::HostTools::standard(),
                                       [weak_pool = std::weak_ptr(pool)](std::string program, std::vector<std::string> args,
                                                                         std::chrono::milliseconds timeout, runtime::ToolDone done) {
                                         auto pool = weak_pool.lock();
                                         if (!pool) {
                                           runtime::ChildRun refused;
                                           // A missing pool is reported as a program that could
                                           // not start, so the caller handles it through the same
                                           // result as a real run.
                                           refused.start_error = "the blocking pool has shut down";
                                           return done(std::move(refused));
                                         }
                                         runtime::run_child(pool, std::move(program), std::move(args), timeout, std::move(done));
                                       }),
      StreamClientForegroundRegistry(),
      accessibility::AccessibilitySnapshotCache(),
  });
  AppState state(std::move(shared), std::move(config));
  // Copied, not moved, because the performance log source at the end needs the registry as well.
  state.logs = log_registry;
  state.metrics = metrics;
  state.simulator_inventory = std::move(inventory);
  state.device_value_texts = std::make_shared<DeviceValueTexts>();
  state.pairing_guard = std::make_shared<auth::PairingGuard>();
  // The state's own strong hold on the pool. The weak callbacks above work only as long as this or
  // another owner remains.
  state.blocking_pool = pool;
  state.accessibility_runtime = accessibility::AccessibilityRuntime::standard(pool);
  state.webkit_monitors = webkit::DiscoveryMonitors::create(webkit::pool_socket_finder(pool));
  state.webkit_relays = std::make_shared<webkit::RelaySet>(webkit::pool_socket_finder(pool));
  state.devtools_endpoints = std::make_shared<devtools::EndpointRegistry>();
  // Takes the endpoint registry from the state, so the registry must have been set just before; in
  // the other order a null pointer would be handed on.
  state.devtools_discovery =
      devtools::SharedDevToolsDiscovery::create(devtools::local_devtools_discovery_tools(pool, state.devtools_endpoints));
  state.performance_log_entries = performance_log_source(log_registry, pool);
  return state;
}

}  // namespace kelmora::app_state
