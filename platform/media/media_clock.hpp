#pragma once
// The media clock: microseconds of CLOCK_MONOTONIC, the host time every encoder time stamp,
// pacing due time and latency figure counts in. Injectable: tests drive a manual clock whose
// timers fire only when the test advances it, so pacing runs deterministically.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::platform::media {

class MediaClock {
 public:
  using Task = std::function<void()>;
  virtual ~MediaClock() = default;

  virtual std::uint64_t now_us() const = 0;
  //! Queues `task` on `queue` once `delay_us` of this clock's time has passed. A queue that is
  //! gone by then drops the task.
  virtual void after(const std::shared_ptr<dispatch::SerialQueue>& queue, std::uint64_t delay_us, Task task) = 0;
  //! Lets `us` pass for the calling thread (the system clock sleeps; a manual clock advances).
  virtual void sleep_us(std::uint64_t us) = 0;
};

//! The process's real media clock.
std::shared_ptr<MediaClock> system_media_clock();

//! A clock that moves only when told to; `advance` and `set_now` queue every timer that has
//! come due, in due order (ties in the order they were set).
class ManualMediaClock final : public MediaClock {
 public:
  explicit ManualMediaClock(std::uint64_t start_us = 1'000'000) : now_(start_us) {}

  std::uint64_t now_us() const override;
  void after(const std::shared_ptr<dispatch::SerialQueue>& queue, std::uint64_t delay_us, Task task) override;
  void sleep_us(std::uint64_t us) override { advance(us); }

  void advance(std::uint64_t us);
  void set_now(std::uint64_t now_us);
  //! Timers not yet due.
  std::size_t pending_timers() const;
  //! Due time of the earliest waiting timer, 0 when none waits.
  std::uint64_t next_timer_due_us() const;

 private:
  struct Timer {
    std::uint64_t due_us;
    std::uint64_t order;
    std::weak_ptr<dispatch::SerialQueue> queue;
    Task task;
  };
  mutable std::mutex mutex_;
  std::uint64_t now_;
  std::uint64_t next_order_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace kelmora::platform::media
