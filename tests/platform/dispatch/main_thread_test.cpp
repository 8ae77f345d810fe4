/*
 * Checks that a function handed to the main thread returns its result to the caller, whichever
 * thread calls. On the main thread it runs at once; from elsewhere the caller blocks until the
 * main thread turns its queue.
 */
#include "platform/dispatch/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/dispatch/main_queue.hpp"

namespace kelmora::platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(RunOnMainSync, RunsAtOnceOnTheMainThreadWithoutASlice) {
  main_queue().adopt_current_thread();
  std::thread::id ran_on;
  int got = run_on_main_sync([&] {
    ran_on = std::this_thread::get_id();
    return 5;
  });
  EXPECT_EQ(got, 5);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(RunOnMainSync, FromAnotherThreadWaitsForASliceOfTheMainThread) {
  // The test's own thread must be adopted first, as it stands in for the main thread.
  main_queue().adopt_current_thread();
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> finished{false};
  std::optional<std::thread::id> ran_on;
  int got = 0;
  std::thread caller([&] {
    got = run_on_main_sync([&] {
      ran_on = std::this_thread::get_id();
      return 9;
    });
    finished = true;
  });
  // This thread plays the main thread: it turns slices until the caller is done (bounded).
  auto deadline = MainQueue::Clock::now() + 5s;
  while (!finished && MainQueue::Clock::now() < deadline) {
    // Short slices let the loop look at the flag and the deadline again every 10 ms or so.
    main_queue().run_until(MainQueue::Clock::now() + 10ms);
  }
  caller.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, 9);
  EXPECT_EQ(ran_on, main_id);
}

}  // namespace
}  // namespace kelmora::platform::dispatch
