/*
 * Pairs messages with polls, whichever comes first. Messages and waiting polls are never both
 * present: push queues only when no poll waits, and wait registers only when no message is queued.
 * Removing a waiter from the map under the lock decides who answers it, so a push and a deadline
 * cannot both do so.
 */
#include "inspector/poll_queue.hpp"

namespace kelmora::inspector {

std::shared_ptr<PollQueue> PollQueue::create(std::deque<nlohmann::json> initial) {
  return std::shared_ptr<PollQueue>(new PollQueue(std::move(initial)));
}

PollQueue::~PollQueue() {
  // No lock is needed: the last owner is gone, and a timer firing now fails to lock its weak
  // pointer.
  for (auto& [id, waiter] : waiters_) {
    if (waiter.cancel_timer) waiter.cancel_timer();
    waiter.done(std::nullopt);
  }
}

void PollQueue::push(nlohmann::json message) {
  Waiter taken;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      messages_.push_back(std::move(message));
      return;
    }
    auto oldest = waiters_.begin();
    taken = std::move(oldest->second);
    waiters_.erase(oldest);
  }
  // A timer not attached yet is cancelled by `wait`, which finds its waiter gone.
  if (taken.cancel_timer) taken.cancel_timer();
  taken.done(std::move(message));
}

void PollQueue::wait(const HubClock& clock, HubClock::TimePoint deadline, PollDone done) {
  std::uint64_t id = 0;
  std::optional<nlohmann::json> ready;
  bool expired = false;
  {
    std::lock_guard lock(mutex_);
    // Checked before the deadline, so a poll with a wait of zero still collects a queued message.
    if (!messages_.empty()) {
      ready = std::move(messages_.front());
      messages_.pop_front();
    } else if (clock.now() >= deadline) {
      expired = true;
    } else {
      id = next_waiter_++;
      waiters_.emplace(id, Waiter{std::move(done), {}});
    }
  }
  if (ready || expired) return done(std::move(ready));

  // Set after the waiter is registered and outside the lock, so a timer that fires at once finds
  // its waiter and can take the mutex.
  auto timer = clock.at(deadline, [weak = weak_from_this(), id] {
    auto self = weak.lock();
    if (!self) return;
    PollDone waited;
    {
      std::lock_guard lock(self->mutex_);
      auto found = self->waiters_.find(id);
      if (found == self->waiters_.end()) return;
      waited = std::move(found->second.done);
      self->waiters_.erase(found);
    }
    waited(std::nullopt);
  });
  auto cancel = [cancel_at = clock.cancel, timer] { cancel_at(timer); };
  std::unique_lock lock(mutex_);
  if (auto found = waiters_.find(id); found != waiters_.end()) {
    found->second.cancel_timer = std::move(cancel);
    return;
  }
  // A message or the deadline came first.
  lock.unlock();
  cancel();
}

std::size_t PollQueue::queued() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::size_t PollQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace kelmora::inspector
