#pragma once
// The shared state behind every copy of an `InspectorHub`, and the steps that the WebSocket and
// the long-poll halves of the hub share. Private to the inspector module.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inspector/inspector_hub.hpp"
#include "runtime/pool_lane.hpp"

namespace kelmora::inspector {

inline constexpr std::string_view kLogTarget = "kelmora::inspector";

struct InspectorHub::State {
  std::optional<InspectorRegistryAdvertisement> advertisement;
  std::shared_ptr<const HubClock> clock;
  std::shared_ptr<runtime::PoolLane> registry;
  //! Guards `agents` and `next_connection_id`; held only for map operations.
  mutable std::mutex mutex;
  std::map<std::int64_t, InspectorAgentHandle> agents;
  std::uint64_t next_connection_id = 0;
  //! The (process, connection id) pairs whose heartbeat runs, under `mutex`: one registration
  //! announced again and again keeps a single heartbeat.
  std::set<std::pair<std::int64_t, std::uint64_t>> heartbeats;

  //! The next connection id (saturating); called under `mutex`.
  std::uint64_t take_connection_id();
};

using HubState = InspectorHub::State;

//! "TesselWeaver inspector for process {} is not connected."
std::string not_connected_text(std::int64_t process_identifier);

//! Writes the process's entry on the registry lane; `done(ran)` afterwards, with false when
//! the pool had gone and nothing was tried.
void publish_on_lane(const std::shared_ptr<HubState>& state, std::int64_t process_identifier, nlohmann::json info,
                     std::function<void(bool ran)> done);
//! Removes this instance's entry for the process on the registry lane.
void remove_on_lane(const std::shared_ptr<HubState>& state, std::int64_t process_identifier);

//! Starts the heartbeat of the process's record of `connection_id`: a tick at once, then every 10 s.
void start_heartbeat(const std::shared_ptr<HubState>& state, std::int64_t process_identifier, std::uint64_t connection_id);

//! Whether a long-poll record has gone unpolled (or, still pending, unanswered) too long.
bool polled_record_expired(const InspectorAgentHandle& record, HubClock::TimePoint now);
//! What follows the removal of long-poll records from `agents`: their waiting requests fail as
//! closed, and the entries of those with info leave the registry.
void retire_polled_records(const std::shared_ptr<HubState>& state,
                           std::vector<std::pair<std::int64_t, InspectorAgentHandle>> removed);

}  // namespace kelmora::inspector
