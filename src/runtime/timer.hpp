#pragma once
// Callbacks at a due time, on one thread of their own. A callback must be short: work that
// takes longer is handed to the blocking pool (`after_on_pool`). Time points and delays
// saturate, so a delay of any length is valid and never overflows the clock.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace kelmora::runtime {

using SteadyClock = std::chrono::steady_clock;

//! `now` plus `delay`, or the clock's last time point when the sum would not fit.
SteadyClock::time_point saturating_add(SteadyClock::time_point now, SteadyClock::duration delay);
//! `now` plus `milliseconds`, saturating (any unsigned 64-bit count is valid).
SteadyClock::time_point deadline_after_ms(SteadyClock::time_point now, std::uint64_t milliseconds);
//! `milliseconds` as a pause of at least `floor_ms`, capped at the longest the clock can hold.
std::chrono::milliseconds pause_of_ms(std::uint64_t milliseconds, std::uint64_t floor_ms = 0);

class Timer {
 public:
  using Callback = std::function<void()>;

  //! The process's timer, started on first use.
  static std::shared_ptr<Timer> shared();

  Timer();
  //! Stops the thread; callbacks not yet run are dropped.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  //! Runs `callback` on the timer thread at `when` (soon when it has passed); an id for `cancel`.
  std::uint64_t at(SteadyClock::time_point when, Callback callback);
  std::uint64_t after(SteadyClock::duration delay, Callback callback) {
    return at(saturating_add(SteadyClock::now(), delay), std::move(callback));
  }
  //! True when the callback had not started; it never runs then.
  bool cancel(std::uint64_t id);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<SteadyClock::time_point, std::pair<std::uint64_t, Callback>> due_;
  std::map<std::uint64_t, SteadyClock::time_point> index_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

//! Runs `callback` on `pool` once `delay` has passed (on the calling or shutting-down thread
//! when the pool has shut down), through the shared timer.
void after_on_pool(std::shared_ptr<BlockingPool> pool, SteadyClock::duration delay, std::function<void()> callback);

//! Runs a continuation once a delay has passed, off the caller's thread.
using After = std::function<void(SteadyClock::duration, std::function<void()>)>;

//! Hands `start` a completion and passes its value to `done`, or none when `limit` passes
//! first (through `after`; a later completion is then dropped). The operation behind `start`
//! is not stopped; it only is no longer waited for.
template <class T>
void with_time_limit(const After& after, SteadyClock::duration limit,
                     const std::function<void(std::function<void(T)>)>& start,
                     std::function<void(std::optional<T>)> done) {
  struct Race {
    std::atomic<bool> settled{false};
    std::function<void(std::optional<T>)> done;
  };
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  after(limit, [race] {
    if (!race->settled.exchange(true)) race->done(std::nullopt);
  });
  start([race](T value) {
    if (race->settled.exchange(true)) return;
    race->done(std::optional<T>(std::move(value)));
  });
}

}  // namespace kelmora::runtime
