#pragma once
// Finds the local DevTools endpoints for one simulator: the seed ports and the ports of the
// DevTools-capable listeners that `lsof` reports are asked for their target lists at once,
// each under a deadline of its own within one for the whole discovery; the lists become
// target records. Every port that
// answers with a list is noted in the endpoint registry. Never fails: problems are warnings or
// debug log lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devtools/endpoint_registry.hpp"
#include "devtools/external_targets.hpp"
#include "devtools/io/http_exchange.hpp"
#include "error/result.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/child_run.hpp"
#include "runtime/timer.hpp"

namespace kelmora::devtools {

//! The time `lsof` gets.
inline constexpr std::chrono::milliseconds kListenerToolTimeout{500};
//! How long a port's answer is waited for once it was asked. A port that accepts and never
//! answers gives up inside the loopback client after two 300 ms reads, or is cut off here;
//! either way it is named as silent.
inline constexpr std::chrono::milliseconds kDevToolsPortDeadline{650};
//! How long after the start any answer is waited for: inside the target list's 900 ms.
inline constexpr std::chrono::milliseconds kDevToolsDiscoveryDeadline{750};

//! Reads the target list of the DevTools endpoint on a loopback port.
using TargetListFetch = std::function<void(std::uint16_t port, JsonDone done)>;

//! What a discovery works with; `local_devtools_discovery_tools` gives the real ones.
struct DevToolsDiscoveryTools {
  TargetListFetch fetch_target_list;
  //! Runs a tool named by its program name ("lsof").
  runtime::ToolRunner run_tool;
  //! Runs a continuation after a delay, off the caller's thread.
  runtime::After after;
  //! Notes the ports that answered with a list; may be null.
  std::shared_ptr<EndpointRegistry> endpoints;
  std::chrono::milliseconds port_deadline = kDevToolsPortDeadline;
  std::chrono::milliseconds discovery_deadline = kDevToolsDiscoveryDeadline;
};

//! The loopback HTTP client, tools found on the search path and run on `pool`, the shared timer;
//! their waits scaled by `devtools_test_wait_scale`.
DevToolsDiscoveryTools local_devtools_discovery_tools(std::shared_ptr<runtime::BlockingPool> pool,
                                                      std::shared_ptr<EndpointRegistry> endpoints);

using PortsDone = std::function<void(std::vector<std::uint16_t>)>;

//! The ports of DevTools-capable TCP listeners by `lsof -nP -iTCP -sTCP:LISTEN` (500 ms); none
//! when the tool fails, times out (it is then killed and reaped) or exits unsuccessfully.
void discover_listening_devtools_ports(const runtime::ToolRunner& run_tool, PortsDone done);

//! The seed ports and the listening DevTools ports, ascending, without duplicates.
void candidate_devtools_ports(const runtime::ToolRunner& run_tool, PortsDone done);

using ExternalTargetsDone = std::function<void(ExternalDevToolsTargets)>;

//! At most this many target-list requests of shared discoveries are in flight at once, those
//! that finished runs left behind included; the ports past it wait their turn.
inline constexpr std::size_t kMaxDevToolsProbes = 32;

//! Discoveries that share their work, for the service's target lists: none of the I/O depends on
//! the simulator, so discoveries asked for while one runs join it (whatever their simulator)
//! and each builds its own targets and warnings from its answers; a discovery asked for once it
//! has reported starts the next run. The target-list requests of all runs are held to
//! `max_probes` in flight; a port still waiting when its run ends is not asked. Safe from any
//! thread.
class SharedDevToolsDiscovery {
 public:
  static std::shared_ptr<SharedDevToolsDiscovery> create(DevToolsDiscoveryTools tools,
                                                         std::size_t max_probes = kMaxDevToolsProbes);

  //! As `discover_external_devtools_targets`, within the run under way or a new one.
  void discover(ExternalTargetQuery query, ExternalTargetsDone done);

  //! Runs started so far.
  std::size_t runs() const;
  //! Target-list requests in flight now.
  std::size_t probes_in_flight() const;

  struct Impl;
  explicit SharedDevToolsDiscovery(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

//! The targets of every candidate port for `query`. The seed ports are asked while `lsof`
//! runs, the ports it adds as soon as it ends; the ports that have not answered by their
//! deadline are named in one warning. `done` runs once, on a thread of the fetcher, tool or timer.
void discover_external_devtools_targets(const DevToolsDiscoveryTools& tools, ExternalTargetQuery query,
                                        ExternalTargetsDone done);

}  // namespace kelmora::devtools
