/*
 * Runs repeating steps at their due times, either on an own thread or when run_due is called. The
 * thread sleeps until the earliest due time, then calls run_due, which collects due pumps under
 * the mutex and runs their steps without it. add and stop change the shared list under that mutex
 * and notify, so a sleeping thread looks again.
 */
#include "simulators/refresh_timer.hpp"

#include <algorithm>

namespace kelmora::simulators::refresh {

std::uint64_t RefreshTimer::steady_clock_us() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

RefreshTimer::RefreshTimer(Clock clock) : clock_(clock ? std::move(clock) : Clock(&RefreshTimer::steady_clock_us)) {}

std::shared_ptr<RefreshTimer> RefreshTimer::threaded(Clock clock) {
  std::shared_ptr<RefreshTimer> timer(new RefreshTimer(std::move(clock)));
  timer->thread_ = std::thread([raw = timer.get()] { raw->run_thread(); });
  return timer;
}

std::shared_ptr<RefreshTimer> RefreshTimer::manual(Clock clock) {
  return std::shared_ptr<RefreshTimer>(new RefreshTimer(std::move(clock)));
}

RefreshTimer::~RefreshTimer() { stop(); }

void RefreshTimer::add(Step step) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pumps_.push_back(std::make_shared<Pump>(Pump{std::move(step), clock_()}));
  }
  changed_.notify_all();
}

std::size_t RefreshTimer::run_due() {
  // Shared pointers keep these pumps alive if stop clears the list while their steps run.
  std::vector<std::shared_ptr<Pump>> due;
  const std::uint64_t now = clock_();
  {
    std::lock_guard lock(mutex_);
    for (const auto& pump : pumps_)
      if (pump->due_us <= now) due.push_back(pump);
  }
  for (const auto& pump : due) {
    // Only this call touches a due pump's step and time: `add` makes new pumps and `stop`
    // drops the list, never a pump in it.
    auto next = pump->step();
    std::lock_guard lock(mutex_);
    if (!next) {
      std::erase(pumps_, pump);
      continue;
    }
    // At least 1, so a zero or negative wait still moves the due time forward.
    const auto period = static_cast<std::uint64_t>(std::max<std::int64_t>(next->count(), 1));
    pump->due_us += period;
    // With due 1000 and period 500, now 1200 plans 1500; now 1700 skips the missed run and plans
    // 2200.
    if (pump->due_us <= now) pump->due_us = now + period;
  }
  return due.size();
}

void RefreshTimer::run_thread() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<std::uint64_t> next;
    for (const auto& pump : pumps_) next = next ? std::min(*next, pump->due_us) : pump->due_us;
    const std::uint64_t now = clock_();
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    if (*next > now) {
      changed_.wait_for(lock, std::chrono::microseconds(*next - now));
      continue;
    }
    // run_due takes the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    run_due();
    lock.lock();
  }
}

void RefreshTimer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pumps_.clear();
  }
  changed_.notify_all();
  // Joined after the lock is released, because the thread needs it to see stopping_. A manual or
  // already joined timer skips this.
  if (thread_.joinable()) thread_.join();
}

std::size_t RefreshTimer::size() const {
  std::lock_guard lock(mutex_);
  return pumps_.size();
}

}  // namespace kelmora::simulators::refresh
