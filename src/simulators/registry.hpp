#pragma once
// One live session per simulator, created on first use and shared by every viewer.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counters.hpp"
#include "simulators/session.hpp"

namespace kelmora::simulators::registry {

class SessionRegistry {
 public:
  using SessionHandle = std::shared_ptr<session::SimulatorSession>;

  explicit SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics)
      : state_(std::make_shared<State>(std::move(metrics))) {}

  //! Number of live sessions.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
  }
  const std::shared_ptr<metrics::counters::Metrics>& metrics() const { return state_->metrics; }

  //! The live session of `udid`, or null; never creates one.
  SessionHandle get(std::string_view udid) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->sessions.find(udid);
    return it == state_->sessions.end() ? nullptr : it->second;
  }

  //! Removes the registry's entry for `udid`; the session itself is left to its other holders.
  void forget(std::string_view udid) const {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->sessions.find(udid); it != state_->sessions.end()) state_->sessions.erase(it);
  }

  //! Handles of every live session, in the registry's order.
  std::vector<SessionHandle> values() const {
    std::lock_guard lock(state_->mutex);
    std::vector<SessionHandle> out;
    out.reserve(state_->sessions.size());
    for (const auto& [udid, session] : state_->sessions) out.push_back(session);
    return out;
  }

  //! Reconfigures every live session's video encoder, one after the other on the calling
  //! thread; the registry lock is held only while the list is copied.
  void reconfigure_video_encoders() const {
    for (const auto& session : values()) session->reconfigure_video_encoder();
  }

 private:
  struct State {
    explicit State(std::shared_ptr<metrics::counters::Metrics> m) : metrics(std::move(m)) {}
    std::shared_ptr<metrics::counters::Metrics> metrics;
    mutable std::mutex mutex;
    std::map<std::string, SessionHandle, std::less<>> sessions;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelmora::simulators::registry
