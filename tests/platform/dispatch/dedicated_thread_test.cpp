/*
 * Checks how a dedicated thread orders its work and names itself. Tasks record what they see in
 * locals of the test, without a lock: a waiting perform, or a semaphore signalled by the task,
 * makes sure the writes are done before the test reads them.
 */
#include "platform/dispatch/dedicated_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/semaphore.hpp"

namespace kelmora::platform::dispatch {
namespace {

using namespace std::chrono_literals;

// The buffer starts zeroed, so the result is an empty string if the name cannot be read.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(DedicatedThread, WaitingPerformRunsOnTheNamedThreadAndInlineFromItself) {
  auto thread = DedicatedThread::create("org.example.accessibility");
  std::vector<std::string> steps;
  std::string name;
  std::thread::id worker;
  thread->perform(
      [&] {
        name = current_thread_name();
        worker = std::this_thread::get_id();
        steps.push_back("outer");
        // From the thread itself: a waiting perform runs now, a queued one after this task.
        thread->perform([&] { steps.push_back("queued"); }, false);
        thread->perform([&] { steps.push_back("inline"); }, true);
        steps.push_back("outer end");
      },
      true);
  thread->perform([] {}, true);  // behind the queued task
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inline", "outer end", "queued"}));
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(name, "e.accessibility");  // the OS keeps the last 15 bytes
  EXPECT_FALSE(thread->is_current());
}

// The second argument only sets the name the OS shows; name() still returns the first one, however
// long.
TEST(DedicatedThread, ShortOsNameKeepsTheFullName) {
  auto thread = DedicatedThread::create("com.example.native-accessibility", "example-ax");
  std::string name;
  thread->perform([&] { name = current_thread_name(); }, true);
  EXPECT_EQ(name, "example-ax");
  EXPECT_EQ(thread->name(), "com.example.native-accessibility");
}

TEST(DedicatedThread, TimedPerformRunsLaterOnTheThread) {
  auto thread = DedicatedThread::create("timed");
  Semaphore done;
  bool on_thread = false;
  thread->perform_after(10ms, [&] {
    // Written before the signal, so the test may read it once wait_for has succeeded.
    on_thread = thread->is_current();
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(5s));
  EXPECT_TRUE(on_thread);
}

}  // namespace
}  // namespace kelmora::platform::dispatch
