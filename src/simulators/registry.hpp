#pragma once
// One live session per simulator, created on first use and shared by every viewer.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/counters.hpp"

namespace kelmora::simulators::session {
class SimulatorSession;
}

namespace kelmora::simulators::registry {

class SessionRegistry {
 public:
  explicit SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics)
      : state_(std::make_shared<State>(std::move(metrics))) {}

  //! Number of live sessions.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->sessions.size();
  }
  const std::shared_ptr<metrics::counters::Metrics>& metrics() const { return state_->metrics; }

 private:
  struct State {
    explicit State(std::shared_ptr<metrics::counters::Metrics> m) : metrics(std::move(m)) {}
    std::shared_ptr<metrics::counters::Metrics> metrics;
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<session::SimulatorSession>> sessions;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelmora::simulators::registry
