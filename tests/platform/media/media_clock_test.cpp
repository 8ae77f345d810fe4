/*
 * Checks that the system clock does not run backwards, and that a manually moved clock sends due
 * timers to their serial queues and drops a timer whose queue is gone.
 */
#include "platform/media/media_clock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "platform/dispatch/serial_queue.hpp"

namespace kelmora::platform::media {
namespace {

TEST(MediaClock, SystemClockIsMonotonicMicroseconds) {
  auto clock = system_media_clock();
  const auto a = clock->now_us();
  const auto b = clock->now_us();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
}

TEST(ManualMediaClock, TimersRunOnTheirQueueInDueOrderWhenTheClockPassesThem) {
  ManualMediaClock clock(1000);
  auto queue = dispatch::SerialQueue::create("test.clock");
  std::vector<int> order;
  clock.after(queue, 300, [&] { order.push_back(3); });
  clock.after(queue, 100, [&] { order.push_back(1); });
  clock.after(queue, 200, [&] { order.push_back(2); });
  // The clock reaches 1000 + 150 = 1150, past the timer due at 1100; those due at 1200 and 1300
  // stay pending.
  clock.advance(150);
  EXPECT_EQ(clock.pending_timers(), 2u);
  EXPECT_EQ(clock.next_timer_due_us(), 1200u);
  clock.set_now(5000);
  // The empty block runs after those already queued, so `order` is complete when it is read.
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.now_us(), 5000u);
  clock.set_now(10);  // never goes back
  EXPECT_EQ(clock.now_us(), 5000u);
}

TEST(ManualMediaClock, TimerOfAGoneQueueIsDropped) {
  ManualMediaClock clock;
  bool ran = false;
  {
    auto queue = dispatch::SerialQueue::create("test.clock.gone");
    clock.after(queue, 10, [&] { ran = true; });
  }
  clock.advance(20);
  EXPECT_FALSE(ran);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace kelmora::platform::media
