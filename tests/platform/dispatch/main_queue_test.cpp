#include "platform/dispatch/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zrp_native.h"

namespace kelmora::platform::dispatch {
namespace {

TEST(MainQueue, WorkQueuedFromAnotherThreadRunsInsideASlice) {
  zrp_native_initialize_app();
  EXPECT_TRUE(main_queue().is_main_thread());
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread poster([&] {
    main_queue().async([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  poster.join();
  EXPECT_FALSE(ran.load());  // nothing runs between slices
  for (int i = 0; i < 100 && !ran; ++i) zrp_native_run_main_loop_slice(0.05);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainQueue, TimersRunWhenDueAndNonPositiveSlicesStillTurn) {
  int order = 0, first = 0, second = 0;
  const auto due = MainQueue::Clock::now() + std::chrono::milliseconds(200);
  main_queue().after(due, [&] { second = ++order; });
  main_queue().async([&] { first = ++order; });
  zrp_native_run_main_loop_slice(0);
  // Only a slice that ended before the due time proves the timer waited for it (a loaded
  // machine may take longer than the delay to get here).
  if (MainQueue::Clock::now() < due) {
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
  }
  main_queue().run_until(due + std::chrono::milliseconds(20));
  EXPECT_NE(first, 0);
  EXPECT_NE(second, 0);
  auto start = MainQueue::Clock::now();
  zrp_native_run_main_loop_slice(-1);
  EXPECT_GE(MainQueue::Clock::now() - start, std::chrono::milliseconds(9));
}

}  // namespace
}  // namespace kelmora::platform::dispatch
