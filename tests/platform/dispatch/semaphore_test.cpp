#include "platform/dispatch/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/global_queue.hpp"

namespace kelmora::platform::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, CountsSignalsAndTimesOutWhenNoneIsLeft) {
  Semaphore initial(1);
  EXPECT_TRUE(initial.wait_for(0ms));
  EXPECT_FALSE(initial.wait_for(20ms));

  Semaphore counted;
  counted.signal();
  counted.signal();
  EXPECT_TRUE(counted.wait_for(0ms));
  counted.wait();
  EXPECT_FALSE(counted.wait_until(Semaphore::Clock::now() + 20ms));
}

TEST(Semaphore, SignalFromAnotherThreadWakesAWaiterThatThenDestroysIt) {
  // The waiter owns the semaphore and ends it right after waking; run under the sanitizers.
  int woken = 0;
  for (int round = 0; round < 200; ++round) {
    auto sem = std::make_unique<Semaphore>();
    std::atomic<bool> signalled{false};
    std::thread signaller([s = sem.get(), &signalled] {
      signalled = true;
      s->signal();
    });
    sem->wait();
    woken += signalled ? 1 : 0;  // woken by the signal, not before it
    sem.reset();
    signaller.join();
  }
  EXPECT_EQ(woken, 200);
}

TEST(GlobalQueue, RunsTasksConcurrentlyOffTheCallersThread) {
  // Two tasks that each wait for the other can only both finish when they run in parallel.
  Semaphore a_ran, b_ran, both;
  std::thread::id a_thread;
  global_queue().async([&] {
    a_thread = std::this_thread::get_id();
    a_ran.signal();
    if (b_ran.wait_for(5s)) both.signal();
  });
  global_queue().async([&] {
    b_ran.signal();
    if (a_ran.wait_for(5s)) both.signal();
  });
  EXPECT_TRUE(both.wait_for(5s));
  EXPECT_TRUE(both.wait_for(5s));
  EXPECT_NE(a_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace kelmora::platform::dispatch
