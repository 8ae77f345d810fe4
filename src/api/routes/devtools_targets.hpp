#pragma once
// GET /api/simulators/{udid}/devtools/targets: the Chrome DevTools targets that local endpoints
// offer for a simulator, and the app in front. The simulator's names come from the inventory;
// the foreground lookup (1.2 s) and the listener discovery (900 ms) then run side by side
// under their own time limits. Always 200: problems are warnings or missing fields.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "app_state/simulator_inventory.hpp"
#include "devtools/io/listener_discovery.hpp"
#include "devtools/targets.hpp"
#include "foreground/foreground_app.hpp"
#include "http/message.hpp"
#include "runtime/timer.hpp"

namespace kelmora::api::routes {

inline constexpr std::chrono::milliseconds kDevToolsForegroundTtl{500};
inline constexpr std::chrono::milliseconds kDevToolsForegroundLimit{1200};
inline constexpr std::chrono::seconds kDevToolsForegroundFallback{30};
inline constexpr std::chrono::milliseconds kDevToolsDiscoveryLimit{900};

//! What the target list is made from; `devtools_target_sources(state)` gives the real ones.
struct DevToolsTargetSources {
  std::function<void(app_state::SimulatorInventory::Done)> list_simulators;
  //! The app in front, fresh within the time-to-live, without falling back to older entries.
  std::function<void(std::string udid, std::chrono::steady_clock::duration ttl, foreground::ForegroundAppDone)> foreground_app;
  std::function<std::optional<devtools::ForegroundApp>(std::string_view udid, std::chrono::steady_clock::duration)>
      cached_foreground_app;
  std::function<void(devtools::ExternalTargetQuery, devtools::ExternalTargetsDone)> discover;
  runtime::After after;
  std::optional<std::string> access_token;
  std::chrono::milliseconds discovery_limit = kDevToolsDiscoveryLimit;
};

//! The service's sources; the discovery's limit is taken from the test setting
//! `KELMORA_TEST_DEVTOOLS_DISCOVERY_LIMIT_MS` when it is set (milliseconds, clamped to 1..120000),
//! so that a test of many lists does not depend on a loaded machine serving each within 900 ms.
DevToolsTargetSources devtools_target_sources(const AppState& state);

//! The answer for `udid`; `done` runs once, on a thread of one of the sources.
void chrome_devtools_target_discovery(const DevToolsTargetSources& sources, std::string udid,
                                      std::optional<std::string> origin,
                                      std::function<void(devtools::ChromeDevToolsTargetDiscovery)> done);

//! GET /api/simulators/{udid}/devtools/targets.
void chrome_devtools_targets(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
