#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kelmora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, GrowsForConcurrentBlockingTasks) {
  BlockingPool pool(8);
  std::atomic<int> inside{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::vector<std::future<void>> started;
  std::vector<std::promise<void>> entered(4);
  for (auto& e : entered) {
    started.push_back(e.get_future());
    pool.spawn(
        [&inside, gate, &e] {
          ++inside;
          e.set_value();
          gate.wait();
        },
        {});
  }
  // All four block at once: each got a thread of its own.
  for (auto& s : started) ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(inside.load(), 4);
  EXPECT_GE(pool.thread_count(), 4u);
  release.set_value();
}

// One idle worker, then blocking tasks spawned back to back: each gets a worker of its own (a
// woken worker still counts as idle until it has taken its task).
TEST(BlockingPool, TasksSpawnedBackToBackOnAnIdleWorkerEachGetAWorker) {
  for (int round = 0; round < 20; ++round) {
    BlockingPool pool(16);
    std::promise<void> warmed;
    pool.spawn([&warmed] { warmed.set_value(); }, {});
    warmed.get_future().wait();
    std::this_thread::sleep_for(5ms);  // the worker is idle again (were it not, new workers pass the test too)
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<int> inside{0};
    for (int i = 0; i < 8; ++i)
      pool.spawn(
          [gate, &inside] {
            ++inside;
            gate.wait();
          },
          {});
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (inside.load() < 8 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    int entered = inside.load();
    release.set_value();
    ASSERT_EQ(entered, 8) << "round " << round;
  }
}

TEST(BlockingPool, ShutdownCancelsQueuedTasksAndWaitsForRunningOnes) {
  BlockingPool pool(1);
  std::promise<void> entered;
  std::atomic<bool> finished{false}, second_ran{false}, second_cancelled{false};
  pool.spawn(
      [&] {
        entered.set_value();
        std::this_thread::sleep_for(50ms);
        finished = true;
      },
      {});
  pool.spawn([&] { second_ran = true; }, [&] { second_cancelled = true; });
  entered.get_future().wait();
  pool.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(second_cancelled);
  bool late_cancelled = false;
  pool.spawn([] {}, [&] { late_cancelled = true; });
  EXPECT_TRUE(late_cancelled);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(4, 20ms);
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); }, {});
  ran.get_future().wait();
  for (int i = 0; i < 200 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace kelmora::runtime
