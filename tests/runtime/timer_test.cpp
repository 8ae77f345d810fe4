#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

namespace kelmora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SaturatingDeadline, LongDelaysStopAtTheClocksEnd) {
  const auto now = SteadyClock::now();
  struct Case {
    std::uint64_t ms;
    SteadyClock::time_point expected;
  };
  const Case cases[] = {
      {0, now},
      {5, now + 5ms},
      {5000, now + 5s},
      {std::numeric_limits<std::uint64_t>::max(), SteadyClock::time_point::max()},
      {std::uint64_t{1} << 63, SteadyClock::time_point::max()},
      // Fits the millisecond count but not the nanosecond clock.
      {std::uint64_t{1} << 54, SteadyClock::time_point::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(deadline_after_ms(now, c.ms), c.expected) << c.ms;
  EXPECT_EQ(saturating_add(now, SteadyClock::duration::max()), SteadyClock::time_point::max());
  EXPECT_EQ(saturating_add(SteadyClock::time_point::max(), 1ns), SteadyClock::time_point::max());
  EXPECT_EQ(saturating_add(now, -5s), now);
}

struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
    changed.notify_all();
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return order.size() >= count; });
  }
};

TEST(Timer, RunsCallbacksInDueOrderAndSkipsCancelledOnes) {
  Timer timer;
  Log log;
  const auto start = SteadyClock::now();
  // Due before all others, it holds the timer's thread until the cancel below is done, so the
  // cancelled callback cannot have come due and run first however slowly this thread goes on.
  std::promise<void> cancelled;
  timer.at(start - 2s, [gate = cancelled.get_future().share()] { gate.wait(); });
  timer.at(start + 60ms, [&] { log.add(3); });
  const auto dropped = timer.at(start + 20ms, [&] { log.add(99); });
  timer.at(start + 40ms, [&] { log.add(2); });
  timer.at(start - 1s, [&] { log.add(1); });
  // Never due: neither runs nor overflows the wait.
  timer.after(SteadyClock::duration::max(), [&] { log.add(100); });
  EXPECT_TRUE(timer.cancel(dropped));
  EXPECT_FALSE(timer.cancel(dropped));
  cancelled.set_value();
  ASSERT_TRUE(log.wait_for_count(3));
  EXPECT_GE(SteadyClock::now() - start, 60ms);
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, ACallbackCanScheduleTheNext) {
  Timer timer;
  Log log;
  std::function<void(int)> step = [&](int n) {
    log.add(n);
    if (n < 5) timer.after(1ms, [&, n] { step(n + 1); });
  };
  timer.after(0ms, [&] { step(1); });
  ASSERT_TRUE(log.wait_for_count(5));
}

}  // namespace
}  // namespace kelmora::runtime
