#pragma once
// The one state value every handler and the authentication layer receive. The configuration
// is a copy; every other member is shared, so all holders see the same sessions and caches.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>

#include "accessibility/snapshot_cache.hpp"
#include "accessibility/runtime.hpp"
#include "app_state/simulator_inventory.hpp"
#include "app_state/stream_client_foreground.hpp"
#include "auth/pairing_guard.hpp"
#include "config/config.hpp"
#include "devtools/endpoint_registry.hpp"
#include "inspector/inspector_hub.hpp"
#include "logs/log_registry.hpp"
#include "metrics/counters.hpp"
#include "performance/log_events.hpp"
#include "performance/registry.hpp"
#include "runtime/blocking_pool.hpp"
#include "simulators/registry.hpp"
#include "webkit/target_relay.hpp"
#include "webkit/discovery_monitor.hpp"

namespace kelmora::transport::webrtc {
class WebRtcStack;
class MediaStreamTable;
}  // namespace kelmora::transport::webrtc

namespace kelmora::api::routes {

struct AppState {
  config::Config config;
  simulators::registry::SessionRegistry registry;
  std::shared_ptr<logs::LogRegistry> logs;
  inspector::InspectorHub inspectors;
  std::shared_ptr<metrics::counters::Metrics> metrics;
  //! Per-process counters, histories and hang trackers of the performance answers.
  performance::PerformanceRegistry performance;
  StreamClientForegroundRegistry stream_clients;
  //! The cached iOS simulator list; lists through the native bridge on the blocking pool.
  std::shared_ptr<SimulatorInventory> simulator_inventory;
  //! Recent accessibility snapshots and the device generations that guard them.
  AccessibilitySnapshotCache accessibility_cache;
  //! Failed pairing attempts, per peer and in total.
  std::shared_ptr<auth::PairingGuard> pairing_guard;
  //! Workers for native calls and child processes, one task per call.
  std::shared_ptr<runtime::BlockingPool> blocking_pool;
  //! The native accessibility read with its clock and timer.
  std::shared_ptr<const AccessibilityRuntime> accessibility_runtime;
  //! The WebKit discovery monitors by UDID; their threads are joined at the service's stop.
  std::shared_ptr<webkit::DiscoveryMonitors> webkit_monitors;
  //! The WebKit inspector relays, one thread each; the service stops them.
  std::shared_ptr<webkit::RelaySet> webkit_relays;
  //! The loopback ports seen answering as DevTools or Metro endpoints.
  std::shared_ptr<devtools::EndpointRegistry> devtools_endpoints;
  //! The recent log entries the performance answers search for termination events (the log
  //! registry's newest entries of a device once its stream runs).
  performance::LogEntrySource performance_log_entries;
  //! The service's WebRTC loop and media-stream table (set by the service; none: the
  //! process-wide ones).
  std::shared_ptr<transport::webrtc::WebRtcStack> webrtc_stack;
  std::shared_ptr<transport::webrtc::MediaStreamTable> media_streams;

  //! Builds the state with empty shared members around `config`, its blocking calls on `pool`
  //! (a new pool when none is given).
  static AppState create(config::Config config, std::shared_ptr<runtime::BlockingPool> pool = nullptr);
};

}  // namespace kelmora::api::routes
