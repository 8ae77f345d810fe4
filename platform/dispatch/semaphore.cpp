#include "platform/dispatch/semaphore.hpp"

namespace kelmora::platform::dispatch {

void Semaphore::signal() {
  std::lock_guard lock(mutex_);
  ++count_;
  // Notified under the lock, so a woken waiter cannot destroy the semaphore before this returns.
  available_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::wait_for(Clock::duration timeout) { return wait_until(Clock::now() + timeout); }

bool Semaphore::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!available_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace kelmora::platform::dispatch
