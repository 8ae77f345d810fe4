#pragma once
// Time as the inspector hub sees it: the monotonic clock, callbacks at a due time (time-outs,
// poll waits, heartbeats) and the wall clock of registry entries. The service uses the steady
// clock, the shared timer and the system clock; tests give a clock they move by hand.
#include <chrono>
#include <cstdint>
#include <functional>

namespace kelmora::inspector {

struct HubClock {
  using TimePoint = std::chrono::steady_clock::time_point;

  //! Monotonic.
  std::function<TimePoint()> now;
  //! Runs the callback at the time point (soon when it has passed), off the caller's thread;
  //! an id for `cancel`. Callbacks must be short.
  std::function<std::uint64_t(TimePoint, std::function<void()>)> at;
  //! Drops a callback that has not started.
  std::function<void(std::uint64_t)> cancel;
  //! Milliseconds since the Unix epoch (0 before it).
  std::function<std::uint64_t()> unix_now_ms;

  //! The steady clock, the process's shared timer and the system clock.
  static HubClock standard();
};

}  // namespace kelmora::inspector
