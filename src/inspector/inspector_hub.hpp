#pragma once
// The register of the in-app inspector agents connected to this service instance, one record
// per process: WebSocket agents (GET /api/inspector/connect) and long-poll agents
// (GET /api/inspector/poll, POST /api/inspector/response). The hub sends a request to an agent
// and waits for its reply, lists the agents whose info is known, and keeps the shared registry
// file informed of them. The hub's mutex is held only for map operations; registry file work
// runs, in arrival order, on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "http/websocket.hpp"
#include "inspector/hub_clock.hpp"
#include "inspector/outgoing_queue.hpp"
#include "inspector/pending_requests.hpp"
#include "inspector/poll_queue.hpp"
#include "inspector/protocol.hpp"
#include "inspector/registry.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::inspector {

//! The connect-time "Inspector.getInfo" of a WebSocket agent.
inline constexpr std::chrono::milliseconds kRegistrationTimeout{10'000};
//! The registry entry of a registered agent is rewritten this often.
inline constexpr std::chrono::milliseconds kHeartbeatInterval{10'000};
//! A long poll waits this long for a request.
inline constexpr std::chrono::milliseconds kPollWait{25'000};
//! A long-poll record not polled for this long is dropped, and so is a pending one this old.
inline constexpr std::chrono::milliseconds kPolledAgentIdleLimit{60'000};
//! New polling processes are refused while this many long-poll records still lack their info.
inline constexpr std::size_t kMaxPendingPolledAgents = 64;
//! Requests on their way to one WebSocket agent; more wait for room.
inline constexpr std::size_t kOutgoingCapacity = 32;

using StatusResult = error::Result<void, std::string>;
using StatusDone = std::function<void(StatusResult)>;
using PollResult = error::Result<std::optional<nlohmann::json>, std::string>;
using PollDone = std::function<void(PollResult)>;

struct ConnectedInspector {
  std::int64_t process_identifier = 0;
  nlohmann::json info;
};

enum class AgentKind { WebSocket, LongPoll };

//! The record of one agent. Copies share the queues, the pending map and the counters; `info`,
//! `connection_id` and `registered_at` are values of each copy.
struct InspectorAgentHandle {
  nlohmann::json info;  //!< null until known
  std::uint64_t connection_id = 0;
  AgentKind kind = AgentKind::WebSocket;
  //! The connection's writer; none for a long-poll record, whose requests nobody writes.
  std::shared_ptr<OutgoingQueue> outgoing;
  //! Requests for the long-poll route; long-poll records only.
  std::shared_ptr<PollQueue> poll_queue;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id;
  HubClock::TimePoint registered_at{};
  //! Long-poll records: the monotonic time of the last poll's start or end, in clock ticks.
  std::shared_ptr<std::atomic<HubClock::TimePoint::rep>> last_polled;
  std::shared_ptr<const HubClock> clock;

  //! Sends one request and waits for its reply. The deadline starts now, before the request
  //! waits for room in the outgoing queue; on it the request fails with "Timed out waiting for
  //! TesselWeaver inspector method {}.".
  void query(std::string method, nlohmann::json params, std::chrono::milliseconds timeout, QueryDone done) const;
  //! The next request for a long-poll agent, or none after `wait`. A WebSocket record has no
  //! poll queue: its polls get nothing.
  void poll(std::chrono::milliseconds wait, PollDone done) const;
  //! Completes the waiting request named by the reply.
  void complete_response(const nlohmann::json& reply) const;
};

class InspectorHub {  // copyable handle; copies share the state
 public:
  //! Registry file work runs on `pool`, which the hub does not keep alive.
  InspectorHub(std::optional<InspectorRegistryAdvertisement> advertisement, std::shared_ptr<runtime::BlockingPool> pool,
               HubClock clock = HubClock::standard());

  const std::optional<InspectorRegistryAdvertisement>& advertisement() const;
  //! Records with non-null info, in no defined order.
  std::vector<ConnectedInspector> connected() const;
  //! `query` on the process's record, or "TesselWeaver inspector for process {} is not connected.".
  void query_with_timeout(std::int64_t process_identifier, std::string method, nlohmann::json params,
                          std::chrono::milliseconds timeout, QueryDone done) const;
  std::size_t agent_count() const;
  //! A copy of the process's record.
  std::optional<InspectorAgentHandle> agent(std::int64_t process_identifier) const;

  // WebSocket agents ------------------------------------------------------------------------

  //! Serves one agent connection: reads its messages, asks "Inspector.getInfo" (10 s) and
  //! registers it under the reported process, or later by a ready event.
  void handle_socket(std::shared_ptr<http::WebSocket> socket) const;
  //! Stores the record (replacing the process's record) and, when its info is known, publishes
  //! the registry entry and then starts the heartbeat; `done` after that.
  void register_agent(std::int64_t process_identifier, InspectorAgentHandle record,
                      std::function<void()> done = {}) const;
  //! Removes the process's record when it is still that of `connection_id`, and its entry.
  void unregister(std::int64_t process_identifier, std::uint64_t connection_id) const;
  //! Rewrites the entry at once and every 10 s while the process's record has `connection_id`
  //! (and, for a long-poll record, while it is polled).
  void start_registry_heartbeat(std::int64_t process_identifier, std::uint64_t connection_id) const;
  //! Writes or replaces this instance's entry for the process (nothing without an
  //! advertisement); failures are logged. `done` once written or given up.
  void publish_inspector(std::int64_t process_identifier, nlohmann::json info, std::function<void()> done = {}) const;
  //! `done` once every registry file job queued before this call has run.
  void flush_registry(std::function<void()> done) const;

  // Long-poll agents ------------------------------------------------------------------------

  //! Drops stale long-poll records, then makes sure the process has a record; a new one holds
  //! {"id":0,"method":"Inspector.getInfo","params":null}. Fails with "Too many pending
  //! TesselWeaver inspector agents." when 64 records still wait for their info.
  StatusResult ensure_polled_agent(std::int64_t process_identifier) const;
  //! The next request for the process, or none after `wait`.
  void poll(std::int64_t process_identifier, std::chrono::milliseconds wait, PollDone done) const;
  //! Records the info a reply carries, then completes its request; long-poll records only.
  void complete_response(std::int64_t process_identifier, nlohmann::json reply, StatusDone done) const;
  //! Replaces a long-poll record's info with the info the reply carries (for the same process
  //! only), publishes it and, for the first info, starts the heartbeat; `done` after the write.
  void update_agent_info_from_response(std::int64_t process_identifier, const nlohmann::json& reply,
                                       std::function<void()> done) const;

  struct State;

 private:
  explicit InspectorHub(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

//! One WebSocket connection's record and the process it registered under last.
struct SocketConnection;
//! Applies one text message of a WebSocket agent to its connection's record: a reply completes
//! its request, a ready event registers the connection.
void handle_incoming_message(const InspectorHub& hub, const std::shared_ptr<SocketConnection>& connection,
                             std::string_view text);

}  // namespace kelmora::inspector
