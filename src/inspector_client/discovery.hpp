#pragma once
// Finding the in-app inspector agent that speaks for the app in front of a simulator: among
// the agents connected to this service's hub, then those that service instances published in
// the shared registry, then agents on loopback ports (a fixed range, then the listener ports
// of the simulator's own processes that `lsof` lists). Only agents whose process runs in the
// simulator count (its command line holds the UDID) and, when the app in front is known, only
// that app's; the most specific hierarchy source wins. Without one, a message says what each
// place held. Each check waits for the one before it; nothing is kept between calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foreground/foreground_app.hpp"
#include "inspector/inspector_hub.hpp"
#include "inspector/registry.hpp"
#include "inspector_client/session.hpp"
#include "inspector_client/transport.hpp"

namespace kelmora::inspector_client {

//! The fixed port range, probed first and in ascending order.
inline constexpr std::uint16_t kInspectorFirstPort = 47370;
inline constexpr std::uint16_t kInspectorLastPort = 47402;

using FrontmostProcessDone = std::function<void(std::optional<std::int64_t>)>;
using PublishedInspectorsDone = std::function<void(std::vector<inspector::PublishedInspector>)>;
using PortsDone = std::function<void(error::Result<std::vector<std::uint16_t>, std::string>)>;
using DiscoveryPhaseDone = std::function<void(error::Result<InspectorSession, std::string>)>;

//! What discovery works with; the routes' bindings give the service's own.
struct InspectorDiscovery {
  //! The process of the app in front of a simulator, or none.
  std::function<void(const std::string& udid, FrontmostProcessDone)> frontmost;
  //! The hub's agents whose info is known, in the hub's order.
  std::function<std::vector<inspector::ConnectedInspector>()> connected;
  //! The live entries of the shared registry (none without an advertisement), read off the
  //! caller's thread.
  std::function<void(PublishedInspectorsDone)> published;
  //! One method to a session (the ping of a published agent).
  std::function<void(const InspectorSession&, std::string method, nlohmann::json params, InspectorQueryDone)> query;
  //! One method to an agent on a loopback port (the probe).
  std::function<void(std::uint16_t port, std::string method, nlohmann::json params, InspectorQueryDone)> query_port;
  //! Runs `lsof` and `ps` (macOS paths, resolved by the runner).
  runtime::ToolRunner run_tool;
};

//! The three phases in turn; the first session wins, else "{M1} {M2} {M3}".
void inspector_session_for_discovery(const InspectorDiscovery& discovery, std::string udid, InspectorSessionDone done);

//! The agent of one process of the simulator, as a DevTools target socket asks for it: the
//! hub's agents, then the ports (as the port phase); "{hub text} {port text}" without one.
//! Agents that other instances published are not searched.
void inspector_session_for_process(const InspectorDiscovery& discovery, std::string udid, std::int64_t process_identifier,
                                   InspectorSessionDone done);

//! The hub phase.
void connected_inspector_session(const InspectorDiscovery& discovery, std::string udid,
                                 std::optional<std::int64_t> frontmost, DiscoveryPhaseDone done);
//! The registry phase: entries of the right process that answer "Runtime.ping".
void registry_inspector_session(const InspectorDiscovery& discovery, std::string udid,
                                std::optional<std::int64_t> frontmost, DiscoveryPhaseDone done);
//! The port phase: the fixed range, then the simulator's other listener ports.
void inspector_session(const InspectorDiscovery& discovery, std::string udid, std::optional<std::int64_t> frontmost,
                       DiscoveryPhaseDone done);

//! What the probes of one port phase noted, in the order it happened.
struct PortProbeNotes {
  std::vector<std::string> found;
  std::vector<std::string> probe_errors;
};
//! Probes every port of `ports` in order with "Inspector.getInfo"; the best candidate, or none.
void find_inspector_session_on_ports(const InspectorDiscovery& discovery, std::string udid,
                                     std::vector<std::uint16_t> ports, std::optional<std::int64_t> frontmost,
                                     std::shared_ptr<PortProbeNotes> notes,
                                     std::function<void(std::optional<InspectorSession>)> done);
//! The TCP listener ports of the simulator's processes, in `lsof`'s order (2 s).
void discover_simulator_listener_ports(const runtime::ToolRunner& run_tool, std::string udid, PortsDone done);
//! Whether the process runs inside the simulator (`command_runs_inside_simulator`); false when
//! its command line cannot be read.
void inspector_process_belongs_to_udid(const runtime::ToolRunner& run_tool, std::int64_t process_identifier, std::string udid,
                                       std::function<void(bool)> done);

// ---- pure parts --------------------------------------------------------------------------

//! Whether a command line is that of a process inside the simulator `udid`: it names a path in
//! the device's data folder ("/<udid>/data/", where the device's apps and daemons live). A
//! process that merely mentions the device (a viewer or tool given the UDID as an argument)
//! does not count: its listeners are not the device's.
bool command_runs_inside_simulator(std::string_view command, std::string_view udid);

//! (process identifier, port) of an `lsof` line of a TCP listener, or none.
std::optional<std::pair<std::int64_t, std::uint16_t>> parse_lsof_tcp_listener(std::string_view line);
//! The sources an agent offers, derived from its info.
std::vector<std::string> inspector_available_sources(const nlohmann::json& info);
//! A session over the remote transport from a registry entry; "in-app-inspector" follows from
//! the info alone.
InspectorSession inspector_session_from_published(inspector::PublishedInspector entry);
//! 0 react-native, 1 flutter, 2 tesselweaver, 3 swiftui, 4 in-app-inspector, 5 none of them.
int inspector_session_score(const InspectorSession& session);
//! The lowest score, the earliest among equals; none for an empty list.
std::optional<InspectorSession> best_inspector_session(std::vector<InspectorSession> sessions);

}  // namespace kelmora::inspector_client

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using inspector_client::inspector_session_for_process;
using inspector_client::connected_inspector_session;
using inspector_client::registry_inspector_session;
using inspector_client::inspector_session;
using inspector_client::find_inspector_session_on_ports;
using inspector_client::discover_simulator_listener_ports;
using inspector_client::inspector_process_belongs_to_udid;
using inspector_client::parse_lsof_tcp_listener;
using inspector_client::inspector_available_sources;
using inspector_client::inspector_session_from_published;
using inspector_client::inspector_session_score;
using inspector_client::best_inspector_session;
}  // namespace kelmora::api::routes
