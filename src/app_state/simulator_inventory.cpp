/*
 * Joins callers to one running listing and answers each at the listing's end or at its own
 * deadline, whichever comes first. A read the cache can't serve queues a waiter; finish() stores a
 * good result and answers waiters, while the watcher thread answers those whose time ran out. Both
 * move a waiter out of the list under the mutex before calling it, which keeps answers to one
 * each, and both call it with the mutex released.
 */
#include "app_state/simulator_inventory.hpp"

#include "env/settings.hpp"
#include "logging/logging.hpp"

namespace kelmora::app_state {
namespace {
constexpr std::string_view kTarget = "kelmora::api::routes::simulators";
}

SimulatorInventoryLimits simulator_inventory_limits() {
  SimulatorInventoryLimits limits;
  constexpr std::uint32_t kFreshMs = 5000;
  auto fresh_ms = env::clamped_number("KELMORA_TEST_SIMULATOR_INVENTORY_FRESH_MS", kFreshMs, 1, 60000);
  limits.fresh = std::chrono::milliseconds(fresh_ms);
  return limits;
}

SimulatorInventory::SimulatorInventory(Lister lister, Clock clock, Limits limits)
    : lister_(std::move(lister)), clock_(std::move(clock)), limits_(limits) {
  watcher_ = std::thread([this] { watch_deadlines(); });
}

SimulatorInventory::~SimulatorInventory() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A thread can't join itself, so the last owner must not let go on the watcher thread.
  watcher_.join();
}

void SimulatorInventory::list(bool force_refresh, Done done) {
  bool start = false;
  {
    std::unique_lock lock(mutex_);
    if (!force_refresh && cached_ && stored_at_ && clock_() - *stored_at_ <= limits_.fresh) {
      List copy = *cached_;
      lock.unlock();
      done(std::move(copy));
      return;
    }
    const auto limit = force_refresh ? limits_.forced : limits_.unforced;
    // in_flight_ is read before it is set below: a forced read that starts the listing itself
    // takes that listing's result.
    waiters_.push_back({std::move(done), std::chrono::steady_clock::now() + limit, force_refresh, force_refresh && in_flight_});
    start = !in_flight_;
    in_flight_ = true;
  }
  // The watcher may be asleep until a forced reader's deadline 90 s away when an unforced one due
  // in 8 s joins; waking it makes it pick the nearest again.
  changed_.notify_all();
  if (start) start_listing();
}

void SimulatorInventory::start_listing() {
  lister_([self = shared_from_this()](error::AppResult<List> result) { self->finish(std::move(result)); });
}

void SimulatorInventory::finish(error::AppResult<List> result) {
  std::list<Waiter> answered;
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    if (result.ok()) {
      cached_ = *result;
      stored_at_ = clock_();
    }
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto current = it++;
      if (current->needs_next) {
        // The mark is cleared once, whether this listing succeeded or failed, so the next one
        // answers the waiter.
        current->needs_next = false;
        again = true;
      } else {
        answered.splice(answered.end(), waiters_, current);
      }
    }
    // Stays true when another listing follows, so a read arriving before it starts doesn't start a
    // second one.
    in_flight_ = again;
  }
  for (auto& waiter : answered) waiter.done(result);
  if (again) start_listing();
}

void SimulatorInventory::watch_deadlines() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& waiter : waiters_)
      if (!next || waiter.deadline < *next) next = waiter.deadline;
    if (next) changed_.wait_until(lock, *next);
    else changed_.wait(lock);
    const auto now = std::chrono::steady_clock::now();
    std::list<Waiter> expired;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto current = it++;
      if (current->deadline <= now) expired.splice(expired.end(), waiters_, current);
    }
    if (expired.empty()) continue;
    const List fallback = cached_.value_or(List{});
    lock.unlock();
    for (auto& waiter : expired) {
      const auto limit = waiter.force_refresh ? limits_.forced : limits_.unforced;
      logging::warn(kTarget, "Timed out listing iOS simulators; returning cached inventory. timeout_seconds={} force_refresh={}",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count(), waiter.force_refresh);
      waiter.done(fallback);
    }
    lock.lock();
  }
}

}  // namespace kelmora::app_state
