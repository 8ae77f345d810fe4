#pragma once
// The requests waiting for a long-poll agent to fetch them, and the polls waiting for a request.
// A message queued while polls wait goes straight to the oldest poll, so no wake-up is lost;
// otherwise it waits for the next poll. Each message goes to exactly one poll, oldest first.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "inspector/hub_clock.hpp"

namespace kelmora::inspector {

class PollQueue : public std::enable_shared_from_this<PollQueue> {
 public:
  using PollDone = std::function<void(std::optional<nlohmann::json>)>;

  static std::shared_ptr<PollQueue> create(std::deque<nlohmann::json> initial = {});
  //! Polls still waiting get nothing.
  ~PollQueue();
  PollQueue(const PollQueue&) = delete;
  PollQueue& operator=(const PollQueue&) = delete;

  //! Hands `message` to the oldest waiting poll, or queues it.
  void push(nlohmann::json message);
  //! The oldest queued message at once; else the next one pushed before `deadline` (through
  //! `clock`); else none at the deadline.
  void wait(const HubClock& clock, HubClock::TimePoint deadline, PollDone done);

  std::size_t queued() const;
  std::size_t waiting() const;

 private:
  explicit PollQueue(std::deque<nlohmann::json> initial) : messages_(std::move(initial)) {}
  struct Waiter {
    PollDone done;
    std::function<void()> cancel_timer;  //!< empty until the timer is set
  };

  mutable std::mutex mutex_;
  std::deque<nlohmann::json> messages_;
  std::map<std::uint64_t, Waiter> waiters_;  //!< by arrival
  std::uint64_t next_waiter_ = 0;
};

}  // namespace kelmora::inspector
