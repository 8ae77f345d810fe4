// The thread set: the stop asks running work to end through the work's own stop, joins it, and
// refuses what comes later.
#include "runtime/thread_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelmora::runtime {
namespace {

// Work that blocks until its stop (or `release`) opens its gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

TEST(ThreadSet, StopEndsRunningWorkThroughItsStopAndJoinsIt) {
  ThreadSet threads;
  Gate finished_by_itself, held;
  std::atomic<int> ran{0}, stops{0};
  ASSERT_TRUE(threads.spawn([&] { finished_by_itself.wait(); ++ran; }, [&] { ++stops; }));
  ASSERT_TRUE(threads.spawn([&] { held.wait(); ++ran; }, [&] { ++stops; held.release(); }));
  EXPECT_EQ(threads.running(), 2u);

  finished_by_itself.release();
  while (ran.load() == 0) std::this_thread::yield();

  threads.stop_all();  // returns only once both threads are joined
  EXPECT_EQ(ran.load(), 2);
  EXPECT_LE(stops.load(), 2);
  EXPECT_GE(stops.load(), 1);  // the held work ended only through its stop
  EXPECT_EQ(threads.running(), 0u);

  bool later_ran = false;
  EXPECT_FALSE(threads.spawn([&] { later_ran = true; }));
  threads.stop_all();  // idempotent
  EXPECT_FALSE(later_ran);
}

}  // namespace
}  // namespace kelmora::runtime
