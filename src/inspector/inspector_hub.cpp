/*
 * Tracks one agent record per process, sends queries through it and mirrors the records that have
 * info into the registry. A socket gets a connection id and a reader, is asked for its info, and
 * enters the map once its process is known; a registration with info is then published and kept
 * fresh by a heartbeat. The connection id tells a record from a later one for the same process, so
 * late callbacks of an old connection leave the new one alone. The state's mutex covers the map
 * work, while registry writes run on the lane and replies are settled outside it.
 */
#include "inspector/inspector_hub.hpp"

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "inspector/hub_state.hpp"
#include "logging/logging.hpp"
#include "runtime/timer.hpp"
#include "text/utf8.hpp"

namespace kelmora::inspector {

using Json = nlohmann::json;

// Per WebSocket connection, outside the record: the process it registered under last.
struct SocketConnection {
  explicit SocketConnection(InspectorAgentHandle r) : record(std::move(r)) {}
  // Registration copies this record and puts the info into the copy. The copies share the pending
  // requests and the id counter.
  InspectorAgentHandle record;
  std::mutex registered_mutex;
  // Empty until a ready event or the info reply names a process; the reader's end callback uses it
  // to know what to unregister.
  std::optional<std::int64_t> registered_process;
};

namespace {

// One registration's heartbeat. A tick finds the write of the one before still under way (the
// registry lock held elsewhere, say) only when the file is slow: it then skips its write, so that
// each heartbeat has at most one job on the registry lane.
struct Heartbeat {
  //! Weak: a heartbeat waiting in the process's timer must not keep the hub alive.
  std::weak_ptr<HubState> state;
  // Held strongly, unlike the state, so scheduling does not depend on the hub still being there.
  std::shared_ptr<const HubClock> clock;
  std::int64_t process_identifier = 0;
  std::uint64_t connection_id = 0;
  // Set by the tick that queues a write and cleared when that write is finished or dropped.
  std::atomic<bool> writing{false};
  // Set when the lane could not run a write; the next tick sees it and ends the heartbeat.
  std::atomic<bool> stopped{false};
};

void heartbeat_tick(const std::shared_ptr<Heartbeat>& beat, HubClock::TimePoint due);

// The callback holds the beat, so the waiting timer entry keeps it alive from tick to tick. A tick
// that returns without scheduling another ends the chain.
void schedule_heartbeat(const std::shared_ptr<Heartbeat>& beat, HubClock::TimePoint due) {
  beat->clock->at(due, [beat, due] { heartbeat_tick(beat, due); });
}

// On the timer's thread: a look-up under the hub's mutex; the write goes to the lane.
void heartbeat_tick(const std::shared_ptr<Heartbeat>& beat, HubClock::TimePoint due) {
  auto state = beat->state.lock();
  if (!state) return;
  Json info;
  std::optional<InspectorAgentHandle> expired;
  {
    std::lock_guard lock(state->mutex);
    const std::pair key{beat->process_identifier, beat->connection_id};
    if (beat->stopped) {
      // Every way of ending the heartbeat while the hub lives erases the key; a key left behind
      // would make a later start for the same registration do nothing.
      state->heartbeats.erase(key);
      return;
    }
    auto found = state->agents.find(beat->process_identifier);
    // The agent has left, or a newer registration owns the process.
    if (found == state->agents.end() || found->second.connection_id != beat->connection_id) {
      state->heartbeats.erase(key);
      return;
    }
    if (polled_record_expired(found->second, state->clock->now())) {
      // Moved out under the lock but retired after it, because failing the waiting requests runs
      // their callbacks, and one that called the hub would block on this mutex.
      expired = std::move(found->second);
      state->agents.erase(found);
      state->heartbeats.erase(key);
    } else {
      info = found->second.info;
    }
  }
  if (expired) {
    std::vector<std::pair<std::int64_t, InspectorAgentHandle>> removed;
    removed.emplace_back(beat->process_identifier, std::move(*expired));
    return retire_polled_records(state, std::move(removed));
  }
  // Counted from the due time, not from now, so lateness does not add up: a tick due at 100 s that
  // runs at 100.3 s is followed by one due at 110 s. Scheduling comes before the write, so a slow
  // registry does not hold up the expiry check.
  schedule_heartbeat(beat, runtime::saturating_add(due, kHeartbeatInterval));
  // The null test must come first: with no info no write is queued, and a flag set here would
  // never be cleared. `exchange` returns true while the last write is still under way.
  if (info.is_null() || beat->writing.exchange(true)) return;
  publish_on_lane(state, beat->process_identifier, std::move(info), [beat](bool ran) {
    if (!ran) beat->stopped = true;  // the pool has gone: nothing will be written any more
    beat->writing = false;
  });
}

void start_heartbeat_now(const std::shared_ptr<HubState>& state, std::int64_t process_identifier,
                         std::uint64_t connection_id) {
  {
    std::lock_guard lock(state->mutex);
    // Already beating for this registration: its next tick writes the latest info.
    if (!state->heartbeats.emplace(process_identifier, connection_id).second) return;
  }
  auto beat = std::make_shared<Heartbeat>();
  beat->state = state;
  beat->clock = state->clock;
  beat->process_identifier = process_identifier;
  beat->connection_id = connection_id;
  // Due at once, so the first tick comes without waiting for an interval, and on the timer's side
  // rather than inside this call.
  schedule_heartbeat(beat, state->clock->now());
}

void register_from_connection(const InspectorHub& hub, const std::shared_ptr<SocketConnection>& connection,
                              std::int64_t process_identifier, Json info) {
  {
    std::lock_guard lock(connection->registered_mutex);
    // Recorded before the hub gets the record, so once the record is in the map the end callback
    // knows which process to unregister. The lock is released before the hub's mutex is taken.
    connection->registered_process = process_identifier;
  }
  auto record = connection->record;
  record.info = std::move(info);
  hub.register_agent(process_identifier, std::move(record));
}

}  // namespace

std::uint64_t HubState::take_connection_id() {
  // Raised before it is returned, so the first id is 1. At the maximum it stays put instead of
  // wrapping to 0.
  if (next_connection_id != std::numeric_limits<std::uint64_t>::max()) ++next_connection_id;
  return next_connection_id;
}

std::string not_connected_text(std::int64_t process_identifier) {
  return fmt::format("TesselWeaver inspector for process {} is not connected.", process_identifier);
}

void publish_on_lane(const std::shared_ptr<HubState>& state, std::int64_t process_identifier, Json info,
                     std::function<void(bool)> done) {
  // With no advertisement there is nothing to write, and `done` runs inline, before this returns.
  // It gets true because false means the pool has gone and would stop the heartbeat, which also
  // expires long-poll records. Callers must not hold the state's mutex.
  if (!state->advertisement) return done(true);
  auto job = [state, process_identifier, info = std::move(info), done] {
    // The wall clock is read when the job runs, so time spent waiting on the lane does not age the
    // entry.
    auto written = publish_registry_entry(*state->advertisement, process_identifier, info, state->clock->unix_now_ms());
    if (!written.ok())
      logging::debug(kLogTarget, "Failed to publish KelMora inspector registry entry: {}", written.error().to_string());
    // A failed write also counts as run, so the heartbeat goes on and tries again at its next
    // tick.
    done(true);
  };
  state->registry->spawn(std::move(job), [done] { done(false); });
}

void remove_on_lane(const std::shared_ptr<HubState>& state, std::int64_t process_identifier) {
  if (!state->advertisement) return;
  state->registry->spawn(
      [state, process_identifier] {
        auto removed = remove_registry_entry(*state->advertisement, process_identifier, state->clock->unix_now_ms());
        if (!removed.ok())
          logging::debug(kLogTarget, "Failed to remove KelMora inspector registry entry: {}", removed.error().to_string());
      },
      {});
}

// ---- the record ---------------------------------------------------------------------------

void InspectorAgentHandle::query(std::string method, Json params, std::chrono::milliseconds timeout,
                                 QueryDone done) const {
  // One deadline from here covers waiting for room on the socket and waiting for the reply.
  const auto deadline = runtime::saturating_add(clock->now(), timeout);
  // The counter is shared by all copies of the record, so queries made through different copies
  // get different ids.
  const std::uint64_t id = next_request_id->fetch_add(1);
  Json request = inspector_request(id, method, std::move(params));
  auto slot = std::make_shared<ReplySlot>(std::move(done));
  // The slot must be in place before the request is queued or sent, or a quick reply would find
  // nobody waiting.
  pending->insert(id, slot);
  if (poll_queue) poll_queue->push(request);

  // With a timeout of 5 s, a request that waits 3 s for room has 2 s left for its reply. The
  // callback holds the slot weakly, so a timer still waiting does not keep an answered request
  // alive.
  auto timer = clock->at(deadline, [pending = pending, outgoing = outgoing, weak = std::weak_ptr<ReplySlot>(slot), id,
                                    method] {
    auto waiting = weak.lock();
    if (!waiting) return;
    // Taken out first, so a reply that arrives after the deadline no longer finds this request;
    // the outgoing queue is then told to forget it as well.
    pending->remove(id, waiting);
    if (outgoing) outgoing->forget(id);
    waiting->settle(QueryResult(fmt::format("Timed out waiting for TesselWeaver inspector method {}.", method)));
  });
  // The timer's id exists only now, so the means to cancel it is handed to the slot after the
  // timer has started.
  slot->attach_timeout([cancel = clock->cancel, timer] { cancel(timer); });
  // A long-poll record has no writer: its agent fetches the copy queued above.
  if (outgoing) outgoing->send(id, inspector_request_text(request), slot);
}

void InspectorAgentHandle::complete_response(const Json& reply) const { complete_pending_response_value(*pending, reply); }

// ---- the hub ------------------------------------------------------------------------------

InspectorHub::InspectorHub(std::optional<InspectorRegistryAdvertisement> advertisement,
                           std::shared_ptr<runtime::BlockingPool> pool, HubClock clock)
    : state_(std::make_shared<State>()) {
  state_->advertisement = std::move(advertisement);
  // Shared, because records and heartbeats hold the clock themselves and may outlive the hub's
  // state.
  state_->clock = std::make_shared<const HubClock>(std::move(clock));
  state_->registry = runtime::PoolLane::create_unowned(pool, 1);
}

const std::optional<InspectorRegistryAdvertisement>& InspectorHub::advertisement() const { return state_->advertisement; }

std::vector<ConnectedInspector> InspectorHub::connected() const {
  std::vector<ConnectedInspector> out;
  std::lock_guard lock(state_->mutex);
  // Records still without info are left out here, though `agent_count` includes them. The list is
  // in ascending process order, as the map is.
  for (const auto& [process_identifier, record] : state_->agents)
    if (!record.info.is_null()) out.push_back({process_identifier, record.info});
  return out;
}

void InspectorHub::query_with_timeout(std::int64_t process_identifier, std::string method, Json params,
                                      std::chrono::milliseconds timeout, QueryDone done) const {
  // This is a copy taken under the mutex, which is free again before the query starts. With no
  // record, `done` gets the error inline.
  auto record = agent(process_identifier);
  if (!record) return done(QueryResult(not_connected_text(process_identifier)));
  record->query(std::move(method), std::move(params), timeout, std::move(done));
}

std::size_t InspectorHub::agent_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->agents.size();
}

std::optional<InspectorAgentHandle> InspectorHub::agent(std::int64_t process_identifier) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->agents.find(process_identifier);
  if (found == state_->agents.end()) return std::nullopt;
  return found->second;
}

void InspectorHub::handle_socket(std::shared_ptr<http::WebSocket> socket) const {
  std::uint64_t connection_id;
  {
    std::lock_guard lock(state_->mutex);
    connection_id = state_->take_connection_id();
  }
  // The record stays out of the map for now, since the map is keyed by process and the agent has
  // yet to name its own.
  InspectorAgentHandle record;
  record.connection_id = connection_id;
  record.kind = AgentKind::WebSocket;
  record.outgoing = OutgoingQueue::create(socket, kOutgoingCapacity);
  record.pending = std::make_shared<PendingRequests>();
  record.next_request_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  record.registered_at = state_->clock->now();
  record.clock = state_->clock;
  auto connection = std::make_shared<SocketConnection>(record);

  // A copy shares the state, so the reader's callbacks stay valid after the hub object this was
  // called on has gone.
  const InspectorHub hub = *this;
  socket->start_reading(
      [hub, connection](http::WebSocket::Frame frame) {
        // A binary frame is treated as text when its bytes are valid UTF-8 and dropped otherwise.
        if (!frame.text && !text::is_valid_utf8(frame.data)) return;
        handle_incoming_message(hub, connection, frame.data);
      },
      [hub, connection](std::string error) {
        // The text is empty for a close frame or a plain end of the stream, which is not worth a
        // log line.
        if (!error.empty()) logging::debug(kLogTarget, "TesselWeaver inspector WebSocket closed: {}", error);
        {
          std::lock_guard lock(connection->registered_mutex);
          if (connection->registered_process)
            hub.unregister(*connection->registered_process, connection->record.connection_id);
        }
        // Comes after the unregistering, so a new query finds no agent instead of joining the
        // requests that are failed here.
        fail_all_pending(*connection->record.pending, kDisconnectedText);
        connection->record.outgoing->stop();
      });

  // The reader already runs, so the reply (or a ready event that comes first) is handled.
  // Weak: the waiting slot sits in the record, which the hub and the connection hold; without
  // the connection (its socket gone) there is nothing left to register.
  record.query(std::string(kGetInfoMethod), nullptr, kRegistrationTimeout,
               [weak = std::weak_ptr<State>(state_), weak_connection = std::weak_ptr(connection)](QueryResult info) {
    auto state = weak.lock();
    auto connection = weak_connection.lock();
    if (!state || !connection) return;
    const InspectorHub hub(std::move(state));
    if (!info.ok()) {
      // A ready event may have registered the connection already; the failed info query then does
      // not matter, and no warning is logged.
      std::lock_guard lock(connection->registered_mutex);
      if (!connection->registered_process)
        logging::warn(kLogTarget, "TesselWeaver inspector registration failed: {}", info.error());
      return;
    }
    // Read before the info is moved into the registration below.
    auto process_identifier = info_process_identifier(*info);
    if (!process_identifier) {
      logging::warn(kLogTarget, "TesselWeaver inspector did not report processIdentifier.");
      return;
    }
    register_from_connection(hub, connection, *process_identifier, std::move(*info));
  });
}

void handle_incoming_message(const InspectorHub& hub, const std::shared_ptr<SocketConnection>& connection,
                             std::string_view text) {
  // Replies settle a waiting request and ready events register the process; any other outcome is
  // ignored.
  auto message = classify_incoming_message(text);
  if (auto* reply = std::get_if<IncomingReply>(&message)) {
    complete_pending_response_value(*connection->record.pending, reply->message);
  } else if (auto* ready = std::get_if<IncomingReady>(&message)) {
    if (!ready->process_identifier) {
      logging::warn(kLogTarget, "TesselWeaver inspector ready event did not report processIdentifier.");
      return;
    }
    register_from_connection(hub, connection, *ready->process_identifier, std::move(ready->info));
  }
}

void InspectorHub::register_agent(std::int64_t process_identifier, InspectorAgentHandle record,
                                  std::function<void()> done) const {
  logging::debug(kLogTarget, "Registered TesselWeaver inspector for process {}.", process_identifier);
  std::optional<InspectorAgentHandle> replaced;
  {
    std::lock_guard lock(state_->mutex);
    // When the process already has a record, `try_emplace` leaves it as it is, so the old one can
    // be moved out before the new one takes its place. The record is copied because it is still
    // needed below.
    auto [slot, inserted] = state_->agents.try_emplace(process_identifier, record);
    if (!inserted) {
      // Kept until the lock is released, so its waiting requests fail outside it. A long-poll
      // agent that registers again with the same pending requests keeps them.
      replaced = std::move(slot->second);
      slot->second = record;
    }
  }
  // A replaced WebSocket connection still completes what waits on it; a replaced long-poll record
  // has nobody left to answer.
  if (replaced && replaced->kind == AgentKind::LongPoll && replaced->pending != record.pending)
    fail_all_pending(*replaced->pending, kResponseChannelClosedText);
  // Without info there is nothing to publish, and this path starts no heartbeat.
  if (record.info.is_null()) {
    if (done) done();
    return;
  }
  auto state = state_;
  const auto connection_id = record.connection_id;
  publish_on_lane(state, process_identifier, std::move(record.info), [state, process_identifier, connection_id, done](bool ran) {
    // The heartbeat starts only after the first write was tried, and not at all when the pool has
    // gone; `done` runs either way.
    if (ran) start_heartbeat_now(state, process_identifier, connection_id);
    if (done) done();
  });
}

void InspectorHub::unregister(std::int64_t process_identifier, std::uint64_t connection_id) const {
  {
    // If connection 3 was replaced by 5, the late end of 3 finds id 5 in the map and leaves both
    // the record and its registry entry alone.
    std::lock_guard lock(state_->mutex);
    auto found = state_->agents.find(process_identifier);
    // The process's record belongs to a newer connection or to a long-poll registration.
    if (found == state_->agents.end() || found->second.connection_id != connection_id) return;
    state_->agents.erase(found);
  }
  remove_on_lane(state_, process_identifier);
}

// Gives the other users of the shared state access to the starter above, which is local to its
// unnamed namespace.
void start_heartbeat(const std::shared_ptr<HubState>& state, std::int64_t process_identifier, std::uint64_t connection_id) {
  start_heartbeat_now(state, process_identifier, connection_id);
}

void InspectorHub::start_registry_heartbeat(std::int64_t process_identifier, std::uint64_t connection_id) const {
  start_heartbeat(state_, process_identifier, connection_id);
}

void InspectorHub::publish_inspector(std::int64_t process_identifier, Json info, std::function<void()> done) const {
  // Writes the entry once without touching the agents map or starting a heartbeat. `done` also
  // runs when the pool had gone, so it does not prove that anything was written.
  publish_on_lane(state_, process_identifier, std::move(info), [done](bool) {
    if (done) done();
  });
}

// `done` is passed both as the job and as the callback for a job that cannot run, so the caller
// hears back in either case.
void InspectorHub::flush_registry(std::function<void()> done) const { state_->registry->spawn(done, done); }

}  // namespace kelmora::inspector
