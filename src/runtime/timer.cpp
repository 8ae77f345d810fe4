/*
 * Keeps pending callbacks sorted by due time and runs them one after another on a single thread,
 * which sleeps until the earliest is due. A second map leads from an id to its due time, so a
 * cancel can find its entry; both maps change together under the mutex. Callbacks run with the
 * mutex released, so they may themselves schedule or cancel.
 */
#include "runtime/timer.hpp"

#include <algorithm>
#include <limits>

#include "runtime/blocking_pool.hpp"

namespace kelmora::runtime {

SteadyClock::time_point saturating_add(SteadyClock::time_point now, SteadyClock::duration delay) {
  if (delay <= SteadyClock::duration::zero()) return now;
  // Subtracting from the maximum cannot overflow, since delay is positive here; adding first
  // could.
  if (now.time_since_epoch() > SteadyClock::duration::max() - delay) return SteadyClock::time_point::max();
  return now + delay;
}

SteadyClock::time_point deadline_after_ms(SteadyClock::time_point now, std::uint64_t milliseconds) {
  using Rep = SteadyClock::duration::rep;
  constexpr auto per_ms = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::milliseconds(1)).count();
  constexpr auto max_ms = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / per_ms);
  // Checked before multiplying: with nanosecond ticks per_ms is 1000000, and a larger count would
  // overflow the product below.
  if (milliseconds > max_ms) return SteadyClock::time_point::max();
  return saturating_add(now, SteadyClock::duration(static_cast<Rep>(milliseconds) * per_ms));
}

std::chrono::milliseconds pause_of_ms(std::uint64_t milliseconds, std::uint64_t floor_ms) {
  constexpr std::uint64_t kLongest =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::duration::max()).count());
  // The cap comes last, so it also bounds an oversized floor; 5 with a floor of 20 gives 20.
  return std::chrono::milliseconds(std::min(std::max(milliseconds, floor_ms), kLongest));
}

std::shared_ptr<Timer> Timer::shared() {
  // Process-wide, joined at static destruction, after the service: it may outlive it because
  // every callback holds what it uses (the pool, a hub heartbeat's state, weakly) and only hands
  // work on; callbacks still due then are dropped.
  static const auto timer = std::make_shared<Timer>();
  return timer;
}

// The thread starts here and uses the other members at once, so `thread_` must stay the last one
// declared.
Timer::Timer() : thread_([this] { run(); }) {}

Timer::~Timer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::uint64_t Timer::at(SteadyClock::time_point when, Callback callback) {
  std::uint64_t id;
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    auto placed = due_.emplace(when, std::make_pair(id, std::move(callback)));
    index_.emplace(id, when);
    earliest = placed == due_.begin();
  }
  // Only a new head shortens the current sleep. An equal due time is placed behind the existing
  // ones, so it needs no wakeup.
  if (earliest) changed_.notify_all();
  return id;
}

bool Timer::cancel(std::uint64_t id) {
  Callback dropped;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto found = index_.find(id);
  if (found == index_.end()) return false;
  // Several callbacks may share one due time, so the id picks the right one.
  auto [first, last] = due_.equal_range(found->second);
  for (auto it = first; it != last; ++it) {
    if (it->second.first != id) continue;
    dropped = std::move(it->second.second);
    due_.erase(it);
    break;
  }
  index_.erase(found);
  return true;
}

void Timer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto when = due_.begin()->first;
    if (when > SteadyClock::now()) {
      // The saturated time point means no deadline at all: sleep until a notification.
      if (when == SteadyClock::time_point::max()) changed_.wait(lock);
      else changed_.wait_until(lock, when);
      continue;
    }
    auto callback = std::move(due_.begin()->second.second);
    // Both entries go before the unlock, so a cancel from now on returns false.
    index_.erase(due_.begin()->second.first);
    due_.erase(due_.begin());
    lock.unlock();
    callback();
    // Captures are destroyed while unlocked, so their destructors may call the timer without
    // deadlock.
    callback = nullptr;
    lock.lock();
  }
}

void after_on_pool(std::shared_ptr<BlockingPool> pool, SteadyClock::duration delay, std::function<void()> callback) {
  auto shared = std::make_shared<std::function<void()>>(std::move(callback));
  Timer::shared()->after(delay, [pool = std::move(pool), shared] {
    pool->spawn([shared] { (*shared)(); }, [shared] { (*shared)(); });
  });
}

}  // namespace kelmora::runtime
