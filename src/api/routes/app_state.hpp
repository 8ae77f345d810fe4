#pragma once
// The one state value every handler and the authentication layer receive. The configuration
// is a copy; every other member is shared, so all holders see the same sessions and caches.
#include <memory>
#include <mutex>

#include "api/routes/stream_client_foreground.hpp"
#include "auth/pairing_guard.hpp"
#include "config/config.hpp"
#include "inspector/inspector_hub.hpp"
#include "logs/log_registry.hpp"
#include "metrics/counters.hpp"
#include "performance/performance_state.hpp"
#include "simulators/registry.hpp"

namespace kelmora::api::routes {

//! The cached simulator list and its refresh time (filled by the inventory routes).
struct SimulatorInventoryState {
  std::mutex mutex;
  bool has_list = false;
};

//! Per-device generation counters and short-lived accessibility snapshots.
class AccessibilitySnapshotCache {
 public:
  AccessibilitySnapshotCache() : state_(std::make_shared<State>()) {}

 private:
  struct State {
    std::mutex mutex;
  };
  std::shared_ptr<State> state_;
};

struct AppState {
  config::Config config;
  simulators::registry::SessionRegistry registry;
  std::shared_ptr<logs::LogRegistry> logs;
  inspector::InspectorHub inspectors;
  std::shared_ptr<metrics::counters::Metrics> metrics;
  std::shared_ptr<std::pair<std::mutex, performance::PerformanceState>> performance;
  StreamClientForegroundRegistry stream_clients;
  std::shared_ptr<SimulatorInventoryState> simulator_inventory;
  AccessibilitySnapshotCache accessibility_cache;
  //! Failed pairing attempts, per peer and in total.
  std::shared_ptr<auth::PairingGuard> pairing_guard;

  //! Builds the state with empty shared members around `config`.
  static AppState create(config::Config config);
};

}  // namespace kelmora::api::routes
