#pragma once
// The one state value every handler and the authentication layer receive. The configuration
// is a copy; every other member is shared, so all holders see the same sessions and caches.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>

#include "app_state/accessibility_runtime.hpp"
#include "app_state/simulator_inventory.hpp"
#include "app_state/stream_client_foreground.hpp"
#include "auth/pairing_guard.hpp"
#include "config/config.hpp"
#include "inspector/inspector_hub.hpp"
#include "logs/log_registry.hpp"
#include "metrics/counters.hpp"
#include "performance/performance_state.hpp"
#include "runtime/blocking_pool.hpp"
#include "simulators/registry.hpp"

namespace kelmora::api::routes {


//! Per-device generation counters and short-lived accessibility snapshots.
class AccessibilitySnapshotCache {
 public:
  AccessibilitySnapshotCache() : state_(std::make_shared<State>()) {}

  //! Moves the generation of `udid` on by one, so a snapshot read begun earlier cannot be stored.
  void invalidate(std::string_view udid) const {
    std::lock_guard lock(state_->mutex);
    ++state_->generations[std::string(udid)];
  }
  std::uint64_t generation(std::string_view udid) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->generations.find(udid);
    return it == state_->generations.end() ? 0 : it->second;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::uint64_t, std::less<>> generations;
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
  //! The cached iOS simulator list; lists through the native bridge on the blocking pool.
  std::shared_ptr<SimulatorInventory> simulator_inventory;
  AccessibilitySnapshotCache accessibility_cache;
  //! Failed pairing attempts, per peer and in total.
  std::shared_ptr<auth::PairingGuard> pairing_guard;
  //! Workers for native calls and child processes, one task per call.
  std::shared_ptr<runtime::BlockingPool> blocking_pool;
  //! The native accessibility read with its clock and timer.
  std::shared_ptr<const AccessibilityRuntime> accessibility_runtime;

  //! Builds the state with empty shared members around `config`, its blocking calls on `pool`
  //! (a new pool when none is given).
  static AppState create(config::Config config, std::shared_ptr<runtime::BlockingPool> pool = nullptr);
};

}  // namespace kelmora::api::routes
