#pragma once
// Finds the Unix socket of a simulator's remote-inspector daemon from its UDID: first among the
// Unix sockets open processes show (lsof), then in the simulator's launchd environment (xcrun
// simctl spawn … launchctl getenv). Nothing is cached; each call runs the tools again.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "runtime/child_run.hpp"

namespace kelmora::runtime {
class BlockingPool;
}

namespace kelmora::webkit {

inline constexpr std::string_view kWebInspectorSocketName = "com.apple.webinspectord_sim.socket";
inline constexpr std::chrono::milliseconds kSocketDiscoveryToolTimeout{5000};

//! One process of the lsof scan: its names that end with the socket name, in output order, and
//! whether any of its names lies under the simulator's device directory.
struct LsofProcess {
  std::vector<std::string> socket_paths;
  bool belongs_to_simulator = false;
};

//! The scan of `lsof -F pn` output, keyed by the text after "p".
std::map<std::string, LsofProcess> scan_lsof_processes(std::string_view output, std::string_view udid);

//! The socket paths of the processes that belong to the simulator, kept when `exists` says so,
//! in ascending byte order without duplicates.
std::vector<std::string> lsof_socket_candidates(const std::map<std::string, LsofProcess>& processes,
                                                const std::function<bool(const std::string&)>& exists);

//! Runs one tool named by its macOS path with a time-out; the real runner resolves the path
//! through the host-path table and kills and reaps a child that outlives it.
using ToolDone = runtime::ToolDone;
using ToolRunner = runtime::ToolRunner;

//! Tools on `pool`, through the host-path table.
ToolRunner blocking_pool_tool_runner(std::shared_ptr<runtime::BlockingPool> pool);

using SocketDone = std::function<void(error::AppResult<std::optional<std::string>>)>;
using LaunchdSocketDone = std::function<void(std::optional<std::string>)>;

//! The socket path, nothing when neither source knows one, or `Native` when lsof cannot be run
//! or does not finish in time.
void discover_webinspector_socket(const ToolRunner& run_tool, std::string udid, SocketDone done);

//! Finds a simulator's daemon socket: a path, nothing, or why the search failed.
using SocketFinder = std::function<void(std::string udid, SocketDone done)>;

//! `discover_webinspector_socket` with each tool run on `pool` while it is still there. The
//! finder never owns the pool: a search that ends after the service's state is gone must not be
//! the one to tear its pool down.
SocketFinder pool_socket_finder(std::weak_ptr<runtime::BlockingPool> pool);

//! The path the simulator's launchd reports, when it exists; every problem is logged and gives
//! nothing.
void discover_launchd_webinspector_socket(const ToolRunner& run_tool, std::string udid, LaunchdSocketDone done);

}  // namespace kelmora::webkit
