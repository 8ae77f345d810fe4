#pragma once
// The one state value every handler and the authentication layer receive. The configuration
// is a copy; every other member is shared, so all holders see the same sessions and caches.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <mutex>

#include "app_state/app_state_fwd.hpp"
#include "config/config.hpp"
#include "performance/log_events.hpp"

namespace kelmora::accessibility {
class AccessibilitySnapshotCache;
struct AccessibilityRuntime;
}
namespace kelmora::auth {
class PairingGuard;
}
namespace kelmora::devtools {
class EndpointRegistry;
class SharedDevToolsDiscovery;
}
namespace kelmora::inspector {
class InspectorHub;
}
namespace kelmora::logs {
class LogRegistry;
}
namespace kelmora::metrics::counters {
class Metrics;
}
namespace kelmora::performance {
class PerformanceRegistry;
}
namespace kelmora::runtime {
class BlockingPool;
}
namespace kelmora::simulators::registry {
class SessionRegistry;
}
namespace kelmora::webkit {
class DiscoveryMonitors;
class RelaySet;
}

namespace kelmora::transport::webrtc {
class WebRtcStack;
class MediaStreamTable;
}  // namespace kelmora::transport::webrtc

namespace kelmora::app_state {
class DeviceValueTexts;
class SimulatorInventory;
class StreamClientForegroundRegistry;

//! The member types are only declared here: a user includes the header of each member it
//! touches. The members named by reference live in one block that every copy keeps alive, so
//! copies reach the same objects (a state can be copied, not assigned).
struct AppState {
 private:
  struct Shared;
  //! Declared first: it is built before the references into it bind.
  std::shared_ptr<Shared> shared_;

 public:
  config::Config config;
  simulators::registry::SessionRegistry& registry;
  std::shared_ptr<logs::LogRegistry> logs;
  inspector::InspectorHub& inspectors;
  std::shared_ptr<metrics::counters::Metrics> metrics;
  //! Per-process counters, histories and hang trackers of the performance answers.
  performance::PerformanceRegistry& performance;
  StreamClientForegroundRegistry& stream_clients;
  //! The cached iOS simulator list; lists through the native bridge on the blocking pool.
  std::shared_ptr<SimulatorInventory> simulator_inventory;
  //! The list's device value texts, kept while their records stay the same.
  std::shared_ptr<DeviceValueTexts> device_value_texts;
  //! Recent accessibility snapshots and the device generations that guard them.
  accessibility::AccessibilitySnapshotCache& accessibility_cache;
  //! Failed pairing attempts, per peer and in total.
  std::shared_ptr<auth::PairingGuard> pairing_guard;
  //! Workers for native calls and child processes, one task per call.
  std::shared_ptr<runtime::BlockingPool> blocking_pool;
  //! The native accessibility read with its clock and timer.
  std::shared_ptr<const accessibility::AccessibilityRuntime> accessibility_runtime;
  //! The WebKit discovery monitors by UDID; their threads are joined at the service's stop.
  std::shared_ptr<webkit::DiscoveryMonitors> webkit_monitors;
  //! The WebKit inspector relays, one thread each; the service stops them.
  std::shared_ptr<webkit::RelaySet> webkit_relays;
  //! The loopback ports seen answering as DevTools or Metro endpoints.
  std::shared_ptr<devtools::EndpointRegistry> devtools_endpoints;
  //! The local DevTools discovery the target lists share (tools on the pool, noting in the
  //! registry above).
  std::shared_ptr<devtools::SharedDevToolsDiscovery> devtools_discovery;
  //! The recent log entries the performance answers search for termination events (the log
  //! registry's newest entries of a device once its stream runs).
  performance::LogEntrySource performance_log_entries;
  //! The service's WebRTC loop and media-stream table (set by the service; none: the
  //! process-wide ones). Read only by the offer route, which hands them to the negotiation.
  std::shared_ptr<transport::webrtc::WebRtcStack> webrtc_stack;
  std::shared_ptr<transport::webrtc::MediaStreamTable> media_streams;

  //! Builds the state with empty shared members around `config`, its blocking calls on `pool`
  //! (a new pool when none is given).
  static AppState create(config::Config config, std::shared_ptr<runtime::BlockingPool> pool = nullptr);

 private:
  AppState(std::shared_ptr<Shared> shared, config::Config config);
};

}  // namespace kelmora::app_state
