// The refresh timer: each pump on its own schedule on a test clock, and one real thread that
// runs every pump until it ends and is joined at stop.
#include "simulators/refresh_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace kelmora::simulators::refresh {
namespace {

using namespace std::chrono_literals;

// Traces one manual timer through fixed times counted from its first step. The value each pump
// returns is the delay until its next step, and nullopt ends the pump.
TEST(RefreshTimer, EachPumpKeepsItsOwnScheduleAndCatchesUpOnce) {
  auto now = std::make_shared<std::atomic<std::uint64_t>>(5'000);
  auto timer = RefreshTimer::manual([now] { return now->load(); });
  int fast = 0, slow = 0, ending = 0;
  timer->add([&]() -> std::optional<std::chrono::microseconds> { return ++fast, 10us; });
  timer->add([&]() -> std::optional<std::chrono::microseconds> { return ++slow, 25us; });
  timer->add([&]() -> std::optional<std::chrono::microseconds> {
    if (++ending == 2) return std::nullopt;
    return 10us;
  });
  EXPECT_EQ(timer->run_due(), 3u) << "every first step is due at once";
  EXPECT_EQ(timer->run_due(), 0u);
  *now += 10;
  // At 10 µs the 10 µs pumps are due and the 25 µs one is not. The step that returns nullopt still
  // counts as run, so the result is 2 although one pump leaves.
  EXPECT_EQ(timer->run_due(), 2u);
  EXPECT_EQ(timer->size(), 2u) << "the pump that ended is gone";
  *now += 15;  // 25 µs in: both are due
  EXPECT_EQ(timer->run_due(), 2u);
  EXPECT_EQ((std::tuple{fast, slow, ending}), (std::tuple{3, 2, 2}));
  *now += 100;  // far behind: one step each, the next a period from now
  // At 125 µs the missed steps are not made up: each pump runs once and is planned from now, fast
  // for 135 and slow for 150. So nothing runs at 134, and fast alone runs at 135, its fifth step
  // after those at 0, 10, 25 and 125.
  EXPECT_EQ(timer->run_due(), 2u);
  EXPECT_EQ(timer->run_due(), 0u);
  *now += 9;
  EXPECT_EQ(timer->run_due(), 0u);
  *now += 1;
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(fast, 5);
}

TEST(RefreshTimer, OneThreadRunsEveryPumpUntilItEndsAndStopJoinsIt) {
  auto timer = RefreshTimer::threaded();
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  int short_lived = 0, long_lived = 0;
  // Builds a pump that counts its steps in the caller's counter and ends at limit, where 0 means
  // it goes on. The limit is captured by value because the parameter is gone once the outer lambda
  // returns.
  auto step = [&](int& counter, int limit) {
    return [&, limit]() -> std::optional<std::chrono::microseconds> {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++counter;
      changed.notify_all();
      if (limit != 0 && counter >= limit) return std::nullopt;
      return 500us;
    };
  };
  timer->add(step(short_lived, 3));
  timer->add(step(long_lived, 0));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return short_lived == 3 && long_lived >= 10; }));
  }
  EXPECT_EQ(timer->size(), 1u);
  timer->stop();
  std::lock_guard lock(mutex);
  EXPECT_EQ(short_lived, 3);
  EXPECT_EQ(threads.size(), 1u) << "one thread for every pump";
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  // The timer's thread is joined by now, so this count can change only if the stopped timer still
  // took the pump added next.
  const int after = long_lived;
  timer->add(step(long_lived, 0));
  EXPECT_EQ(timer->size(), 0u) << "a stopped timer takes no pump";
  EXPECT_EQ(timer->run_due(), 0u);
  EXPECT_EQ(long_lived, after);
}

}  // namespace
}  // namespace kelmora::simulators::refresh
