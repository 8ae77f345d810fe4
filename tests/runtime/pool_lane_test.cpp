/*
 * Exercises a lane that lets only a set number of its tasks run on a shared pool at a time. Tasks
 * are held on shared futures, so a test can look at the lane while it is full or make the pool
 * stop while work is queued. A spawn takes a run callback and a cancel callback, and counters show
 * which of the two was called.
 */
#include "runtime/pool_lane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kelmora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(PoolLane, RunsAtMostItsWidthAtOnceInArrivalOrder) {
  auto pool = std::make_shared<BlockingPool>(16);
  auto lane = PoolLane::create(pool, 2);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> inside{0}, most{0};
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> all_done;
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i)
    lane->spawn(
        [&, i] {
          {
            std::lock_guard lock(mutex);
            order.push_back(i);
          }
          int now = ++inside;
          // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop
          // ends once this value is stored or another task has stored one at least as high.
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          // Tasks 0 and 1 fill both places of the lane until the gate opens; tasks 2 to 5 pass
          // straight through once they get a place.
          if (i < 2) gate.wait();
          --inside;
          if (++done == 6) all_done.set_value();
        },
        {});
  while (inside.load() < 2) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    // The first two run side by side; the other four wait while both are held.
    EXPECT_THAT(order, ::testing::UnorderedElementsAre(0, 1));
  }
  release.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(most.load(), 2);
  std::lock_guard lock(mutex);
  EXPECT_THAT(std::vector<int>(order.begin() + 2, order.end()), ::testing::UnorderedElementsAre(2, 3, 4, 5));
}

TEST(PoolLane, TasksThatHadNotStartedAreCancelledWhenThePoolShutsDown) {
  auto pool = std::make_shared<BlockingPool>(4);
  auto lane = PoolLane::create(pool, 1);
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0}, cancelled{0};
  lane->spawn(
      [&] {
        entered.set_value();
        gate.wait();
        ++ran;
      },
      [&] { ++cancelled; });
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) lane->spawn([&] { ++ran; }, [&] { ++cancelled; });
  std::thread stopper([&] { pool->shutdown(); });
  while (!pool->stopping()) std::this_thread::yield();
  // Opened only after the pool reports that it is stopping. Any earlier, the lane could start a
  // queued task and ran would exceed 1.
  release.set_value();
  stopper.join();
  // The running task ends; what the lane would have taken next is cancelled.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(cancelled.load(), 3);
  lane->spawn([&] { ++ran; }, [&] { ++cancelled; });  // after the shut-down: cancelled at once
  // One task ran, three were cancelled in the queue and one on arrival: 1 + 4 = 5.
  EXPECT_EQ(ran.load() + cancelled.load(), 5);
}


TEST(PoolLane, AnUnownedLaneRunsOnItsPoolAndCancelsOnceThePoolIsGone) {
  auto pool = std::make_shared<BlockingPool>(2);
  auto lane = PoolLane::create_unowned(pool, 1);
  std::promise<void> ran;
  lane->spawn([&] { ran.set_value(); }, [] {});
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  pool->shutdown();
  pool.reset();
  int cancelled = 0;
  lane->spawn([] { ADD_FAILURE() << "ran without a pool"; }, [&] { ++cancelled; });
  // A plain int read straight after the spawn, so the cancel callback has to run inside that call.
  EXPECT_EQ(cancelled, 1);
}

}  // namespace
}  // namespace kelmora::runtime
