#pragma once
// A counting semaphore: `signal` adds one, `wait` takes one, blocking while there is none.
// A waiter may destroy the semaphore as soon as its wait returns: `signal` touches nothing after
// waking it. A signaller that can outlive the waiter (a completion that may come after a
// time-out) must share ownership of the semaphore instead.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelmora::platform::dispatch {

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Semaphore(long initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  //! Takes one within `timeout`; false when none came in time.
  bool wait_for(Clock::duration timeout);
  bool wait_until(Clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long count_;
};

}  // namespace kelmora::platform::dispatch
