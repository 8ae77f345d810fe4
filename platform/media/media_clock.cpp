/*
 * Supplies time and delayed tasks in two ways: one clock reads CLOCK_MONOTONIC and leaves delays
 * to the serial queue, the other keeps its time and timers in memory. There, after only stores a
 * timer, and set_now, which advance goes through, posts the due ones to their queues. One mutex
 * guards that time and list.
 */
#include "platform/media/media_clock.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/dispatch/serial_queue.hpp"

namespace kelmora::platform::media {
namespace {

class SystemMediaClock final : public MediaClock {
 public:
  std::uint64_t now_us() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are cut, not rounded: 2 s and 1,999 ns give 2,000,001.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  }
  void after(const std::shared_ptr<dispatch::SerialQueue>& queue, std::uint64_t delay_us, Task task) override {
    queue->after(std::chrono::microseconds(delay_us), std::move(task));
  }
  void sleep_us(std::uint64_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
};

}  // namespace

std::shared_ptr<MediaClock> system_media_clock() {
  static const auto clock = std::make_shared<SystemMediaClock>();
  return clock;
}

std::uint64_t ManualMediaClock::now_us() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Even a zero delay waits for the next set_now call; nothing is posted from here.
void ManualMediaClock::after(const std::shared_ptr<dispatch::SerialQueue>& queue, std::uint64_t delay_us, Task task) {
  std::lock_guard lock(mutex_);
  timers_.push_back(Timer{now_ + delay_us, next_order_++, queue, std::move(task)});
}

void ManualMediaClock::advance(std::uint64_t us) {
  std::uint64_t target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + us;
  }
  // Called after the lock is released, because set_now takes the same non-recursive mutex.
  set_now(target);
}

void ManualMediaClock::set_now(std::uint64_t now_us) {
  std::vector<Timer> due;
  {
    std::lock_guard lock(mutex_);
    // Time never runs backwards: an earlier value leaves now_ as it is, but due timers are still
    // collected.
    now_ = std::max(now_, now_us);
    // Waiting timers move to the front and due ones to the tail, which is moved out and erased. A
    // timer due exactly now counts as due.
    auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                       [&](const Timer& t) { return t.due_us > now_; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(timers_.end()));
    timers_.erase(split, timers_.end());
  }
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
    return a.due_us != b.due_us ? a.due_us < b.due_us : a.order < b.order;
  });
  // Posting happens outside the lock, so tasks that read the clock or set timers don't contend
  // with this loop.
  for (auto& timer : due)
    if (auto queue = timer.queue.lock()) queue->async(std::move(timer.task));
}

std::size_t ManualMediaClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::uint64_t ManualMediaClock::next_timer_due_us() const {
  std::lock_guard lock(mutex_);
  std::uint64_t due = 0;
  for (const auto& t : timers_)
    if (due == 0 || t.due_us < due) due = t.due_us;
  return due;
}

}  // namespace kelmora::platform::media
