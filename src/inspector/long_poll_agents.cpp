// The hub's long-poll agents: registration by a first poll, the poll wait, replies posted back
// and the info they carry. Only records made here have a poll queue, and only they take replies
// through the response route.
#include <fmt/format.h>

#include "inspector/hub_state.hpp"
#include "logging/logging.hpp"
#include "runtime/timer.hpp"

namespace kelmora::inspector {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kTooManyPendingText = "Too many pending TesselWeaver inspector agents.";

// The stamp holds bare clock ticks, so they are wrapped back into a time point here. The record
// must have a stamp: polled_record_expired turns WebSocket records away before it calls this.
HubClock::TimePoint last_polled_at(const InspectorAgentHandle& record) {
  return HubClock::TimePoint(HubClock::TimePoint::duration(record.last_polled->load()));
}

using PollStamp = std::shared_ptr<std::atomic<HubClock::TimePoint::rep>>;

// The stamp is shared by all copies of a record, so marking it through a copy, as a poll does,
// also renews the record in the hub's map. A record without a stamp is left alone.
void mark_polled(const PollStamp& stamp, const HubClock& clock) {
  if (stamp) stamp->store(clock.now().time_since_epoch().count());
}

InspectorAgentHandle new_polled_record(const std::shared_ptr<HubState>& state, std::uint64_t connection_id) {
  const auto now = state->clock->now();
  InspectorAgentHandle record;
  record.connection_id = connection_id;
  record.kind = AgentKind::LongPoll;
  // The agent learns its first request, id 0, from its first poll.
  std::deque<Json> first;
  first.push_back(inspector_request(0, kGetInfoMethod, nullptr));
  record.poll_queue = PollQueue::create(std::move(first));
  record.pending = std::make_shared<PendingRequests>();
  // Id 0 is taken by the info request queued above, so later requests count from 1. No slot is put
  // in the pending map for id 0: its reply is recognised by the info it carries, not by a waiting
  // request.
  record.next_request_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  record.registered_at = now;
  // Creation counts as a poll, which gives a new record the whole idle limit before its first real
  // one.
  record.last_polled = std::make_shared<std::atomic<HubClock::TimePoint::rep>>(now.time_since_epoch().count());
  record.clock = state->clock;
  return record;
}

}  // namespace

// Two limits apply. Without info a record lasts 60 s from its registration, however often it is
// polled; with info it lasts 60 s from the last start or end of a poll. Registered at 0 s and
// polled at 50 s, it expires at 60 s if its info is still null, but at 110 s if the info is known.
// Reaching the limit exactly counts as expired.
bool polled_record_expired(const InspectorAgentHandle& record, HubClock::TimePoint now) {
  if (record.kind != AgentKind::LongPoll) return false;
  if (record.info.is_null() && now - record.registered_at >= kPolledAgentIdleLimit) return true;
  return now - last_polled_at(record) >= kPolledAgentIdleLimit;
}

// Expects records already taken out of the map, and runs without the hub's mutex because failing a
// request runs its requester's callback. Only records with info are advertised, so only for them
// is a removal of the registry entry queued.
void retire_polled_records(const std::shared_ptr<HubState>& state,
                           std::vector<std::pair<std::int64_t, InspectorAgentHandle>> removed) {
  for (auto& [process_identifier, record] : removed) {
    fail_all_pending(*record.pending, kResponseChannelClosedText);
    if (!record.info.is_null()) remove_on_lane(state, process_identifier);
  }
}

void InspectorAgentHandle::poll(std::chrono::milliseconds wait, PollDone done) const {
  // The addition saturates, so a very long wait cannot overflow into a deadline in the past.
  const auto deadline = runtime::saturating_add(clock->now(), wait);
  if (!poll_queue) {
    // A WebSocket agent's requests are not for polls to read.
    clock->at(deadline, [done = std::move(done)] { done(PollResult(std::optional<Json>())); });
    return;
  }
  mark_polled(last_polled, *clock);
  // The callback is stored inside the poll queue, so it captures the stamp and the clock but not
  // the record. A captured record would make the queue own itself; as it is, dropping the last
  // record lets the queue's destructor answer the waiting poll.
  poll_queue->wait(*clock, deadline, [stamp = last_polled, clock = clock, done = std::move(done)](std::optional<Json> message) {
    // Stamped again at the end, so a poll that waited 25 s leaves the agent the full 60 s to come
    // back, not 35 s.
    mark_polled(stamp, *clock);
    done(PollResult(std::move(message)));
  });
}

StatusResult InspectorHub::ensure_polled_agent(std::int64_t process_identifier) const {
  std::vector<std::pair<std::int64_t, InspectorAgentHandle>> removed;
  StatusResult outcome;
  {
    // The sweep, the count and the insertion share one lock, so two first polls of a process
    // cannot both create a record, nor can parallel newcomers pass the limit together.
    std::lock_guard lock(state_->mutex);
    const auto now = state_->clock->now();
    std::size_t pending_records = 0;
    for (auto it = state_->agents.begin(); it != state_->agents.end();) {
      if (polled_record_expired(it->second, now)) {
        // The key is copied and the record moved out before the erase, which invalidates the
        // iterator and returns the next one.
        removed.emplace_back(it->first, std::move(it->second));
        it = state_->agents.erase(it);
        continue;
      }
      if (it->second.info.is_null()) ++pending_records;
      ++it;
    }
    // Checked before the limit, so a process that has a record keeps polling even when 64 others
    // are pending. Its own expired record was swept above; in that case it starts afresh with a
    // new connection id and a new info request.
    if (state_->agents.contains(process_identifier)) {
      // Known already, of either kind: left as it is.
    } else if (pending_records >= kMaxPendingPolledAgents) {
      outcome = StatusResult(std::string(kTooManyPendingText));
    } else {
      logging::debug(kLogTarget, "Registered TesselWeaver inspector for process {}.", process_identifier);
      state_->agents.emplace(process_identifier, new_polled_record(state_, state_->take_connection_id()));
    }
  }
  // Done after the lock is released, and also when the newcomer was refused, since the swept
  // records are gone from the map either way.
  retire_polled_records(state_, std::move(removed));
  return outcome;
}

void InspectorHub::poll(std::int64_t process_identifier, std::chrono::milliseconds wait, PollDone done) const {
  // The wait runs on a copy of the record, so the hub's mutex is not held meanwhile. A process
  // without a record fails at once, which is why ensure_polled_agent has to come first.
  auto record = agent(process_identifier);
  if (!record) return done(PollResult(not_connected_text(process_identifier)));
  record->poll(wait, std::move(done));
}

void InspectorHub::complete_response(std::int64_t process_identifier, Json reply, StatusDone done) const {
  auto record = agent(process_identifier);
  // A WebSocket agent answers on its own connection; nobody else answers for it.
  if (!record || record->kind != AgentKind::LongPoll) return done(StatusResult(not_connected_text(process_identifier)));
  // Shared, because the callback below may run after this function has returned, once the registry
  // write is through.
  auto reply_value = std::make_shared<const Json>(std::move(reply));
  // The info is stored and published before the request completes, so a requester woken by this
  // reply already finds it in the hub. A reply without info skips the write and completes right
  // away. The copied record still reaches the live pending map.
  update_agent_info_from_response(process_identifier, *reply_value, [record = std::move(*record), reply_value, done] {
    record.complete_response(*reply_value);
    done(StatusResult());
  });
}

void InspectorHub::update_agent_info_from_response(std::int64_t process_identifier, const Json& reply,
                                                   std::function<void()> done) const {
  auto info = inspector_info_from_response(reply);
  // Info is accepted only from the process it describes: a reply posted for process 5 that reports
  // process 7 changes no record.
  if (!info || info_process_identifier(*info) != process_identifier) return done();
  bool first_info = false;
  std::uint64_t connection_id = 0;
  {
    std::lock_guard lock(state_->mutex);
    // Looked up again, because the caller's copy may be outdated: the record can have been dropped
    // or replaced by a WebSocket one since.
    auto found = state_->agents.find(process_identifier);
    if (found == state_->agents.end() || found->second.kind != AgentKind::LongPoll) {
      found = state_->agents.end();
    } else {
      // Read before the info is overwritten. Of two replies arriving together only one sees null,
      // so only one starts the heartbeat; the connection id taken under the same lock ties it to
      // this very record.
      first_info = found->second.info.is_null();
      connection_id = found->second.connection_id;
      found->second.info = *info;
    }
    if (found == state_->agents.end()) {
      // Gone since the caller looked: nothing to advertise.
      info.reset();
    }
  }
  if (!info) return done();
  auto state = state_;
  publish_on_lane(state, process_identifier, std::move(*info),
                  [state, process_identifier, connection_id, first_info, done = std::move(done)](bool ran) {
                    // The heartbeat waits for the first write and starts only if that job ran,
                    // while the caller is told in both cases. The captured state, unlike the hub
                    // handle, is sure to live until then.
                    if (ran && first_info) start_heartbeat(state, process_identifier, connection_id);
                    done();
                  });
}

}  // namespace kelmora::inspector
