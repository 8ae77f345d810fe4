#include "inspector/inspector_hub.hpp"

#include <map>
#include <mutex>

namespace kelmora::inspector {

struct InspectorHub::State {
  std::optional<InspectorRegistryAdvertisement> advertisement;
  std::weak_ptr<runtime::BlockingPool> pool;
  std::shared_ptr<const HubClock> clock;
  mutable std::mutex mutex;
  std::map<std::int64_t, InspectorAgentHandle> agents;
  std::uint64_t next_connection_id = 0;
};

InspectorHub::InspectorHub(std::optional<InspectorRegistryAdvertisement> advertisement,
                           std::shared_ptr<runtime::BlockingPool> pool, HubClock clock)
    : state_(std::make_shared<State>()) {
  state_->advertisement = std::move(advertisement);
  state_->pool = pool;
  state_->clock = std::make_shared<const HubClock>(std::move(clock));
}

const std::optional<InspectorRegistryAdvertisement>& InspectorHub::advertisement() const { return state_->advertisement; }

std::vector<ConnectedInspector> InspectorHub::connected() const { return {}; }

void InspectorHub::query_with_timeout(std::int64_t process_identifier, std::string, nlohmann::json,
                                      std::chrono::milliseconds, QueryDone done) const {
  done(QueryResult("TesselWeaver inspector for process " + std::to_string(process_identifier) + " is not connected."));
}

std::size_t InspectorHub::agent_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->agents.size();
}

std::optional<InspectorAgentHandle> InspectorHub::agent(std::int64_t) const { return std::nullopt; }
void InspectorHub::handle_socket(std::shared_ptr<http::WebSocket> socket) const { socket->close(); }
void InspectorHub::register_agent(std::int64_t, InspectorAgentHandle, std::function<void()> done) const {
  if (done) done();
}
void InspectorHub::unregister(std::int64_t, std::uint64_t) const {}
void InspectorHub::start_registry_heartbeat(std::int64_t, std::uint64_t) const {}
void InspectorHub::publish_inspector(std::int64_t, nlohmann::json, std::function<void()> done) const {
  if (done) done();
}
void InspectorHub::flush_registry(std::function<void()> done) const { done(); }
StatusResult InspectorHub::ensure_polled_agent(std::int64_t) const { return std::string("not built yet"); }
void InspectorHub::poll(std::int64_t, std::chrono::milliseconds, PollDone done) const { done(PollResult(std::string("not built yet"))); }
void InspectorHub::complete_response(std::int64_t, nlohmann::json, StatusDone done) const {
  done(StatusResult(std::string("not built yet")));
}
void InspectorHub::update_agent_info_from_response(std::int64_t, const nlohmann::json&, std::function<void()> done) const {
  done();
}

}  // namespace kelmora::inspector
