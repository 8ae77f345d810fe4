/*
 * Checks the order, the inline sync, the timers, the queue-specific values and the teardown of
 * serial queues. Tasks share the test's locals without a lock, which works because one worker runs
 * them one after another and the test reads only after a sync or a semaphore wait. The last two
 * tests give the closure the only reference to its queue, so the queue is released on its own
 * worker.
 */
#include "platform/dispatch/serial_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/semaphore.hpp"

namespace kelmora::platform::dispatch {
namespace {

using namespace std::chrono_literals;

// Only an upper limit for waits that should succeed; a passing run does not take this long.
constexpr auto kBound = 5s;

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadAndSyncWaitsForEarlierOnes) {
  auto queue = SerialQueue::create("org.example.order");
  EXPECT_EQ(queue->label(), "org.example.order");
  std::vector<int> seen;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value, since the task may run after the loop has moved on.
    queue->async([&, i] {
      seen.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  // Queued behind the fifty tasks, so it sees all of them.
  auto [count, sync_thread] = queue->sync([&] { return std::pair(seen.size(), std::this_thread::get_id()); });
  ASSERT_EQ(count, 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_NE(sync_thread, std::this_thread::get_id());
  for (auto id : threads) EXPECT_EQ(id, sync_thread);
  EXPECT_FALSE(queue->is_current());
}

// Queueing the inner call would deadlock: it would wait behind the very task that is waiting for
// it.
TEST(SerialQueue, SyncFromItsOwnTaskRunsInline) {
  auto queue = SerialQueue::create("inline");
  Semaphore done;
  std::vector<std::string> steps;
  queue->async([&] {
    EXPECT_TRUE(queue->is_current());
    steps.push_back("before");
    int got = queue->sync([&] {
      steps.push_back("inline");
      return 7;
    });
    steps.push_back("after " + std::to_string(got));
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(kBound));
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "inline", "after 7"}));
}

// The worker of "first" is blocked in the sync on "second", so work queued on "first" from there
// could never start. A queue therefore counts as current along the whole chain of waiting syncs:
// "first" is current inside "second", but "second" no longer is once its sync has returned.
TEST(SerialQueue, SyncChainBackToTheFirstQueueRunsInlineInsteadOfDeadlocking) {
  auto first = SerialQueue::create("first");
  auto second = SerialQueue::create("second");
  Semaphore done;
  bool first_current_in_second = false;
  bool second_current_in_first = true;
  int depth = 0;
  first->async([&] {
    second->sync([&] {
      first_current_in_second = first->is_current();
      first->sync([&] { depth = 3; });
    });
    second_current_in_first = second->is_current();
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(kBound));
  EXPECT_TRUE(first_current_in_second);
  EXPECT_FALSE(second_current_in_first);
  EXPECT_EQ(depth, 3);
}

TEST(SerialQueue, TimedTasksRunWhenDueInDueOrder) {
  auto queue = SerialQueue::create("timers");
  Semaphore done;
  std::vector<std::string> order;
  queue->after(40ms, [&] {
    order.push_back("late");
    done.signal();
  });
  queue->after(10ms, [&] { order.push_back("early"); });
  queue->async([&] { order.push_back("now"); });
  ASSERT_TRUE(done.wait_for(kBound));
  // The signal comes from inside the late task; the empty sync returns only after that task has
  // ended.
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
}

TEST(SerialQueue, SpecificValuesBelongToTheQueueWhoseTaskRuns) {
  // Only the address serves as the key. Being static, it can be named in the lambdas without a
  // capture.
  static const char key = 0;
  auto marked = SerialQueue::create("marked");
  auto other = SerialQueue::create("other");
  marked->set_specific(&key, marked.get());
  EXPECT_EQ(marked->specific(&key), marked.get());
  EXPECT_EQ(SerialQueue::get_specific(&key), nullptr);  // not on any queue

  EXPECT_EQ(marked->sync([] { return SerialQueue::get_specific(&key); }), marked.get());
  EXPECT_EQ(other->sync([] { return SerialQueue::get_specific(&key); }), nullptr);
  // Through a sync the innermost queue decides, and the outer one is back afterwards.
  auto [inner, outer] = marked->sync([&] {
    // The value set on "marked" is not inherited here, although its task is the one waiting.
    void* inner = other->sync([] { return SerialQueue::get_specific(&key); });
    return std::pair(inner, SerialQueue::get_specific(&key));
  });
  EXPECT_EQ(inner, nullptr);
  EXPECT_EQ(outer, marked.get());

  // Setting null clears the value.
  marked->set_specific(&key, nullptr);
  EXPECT_EQ(marked->sync([] { return SerialQueue::get_specific(&key); }), nullptr);
}

//! Signals a semaphore when destroyed.
struct SignalOnDestroy {
  Semaphore* target;
  explicit SignalOnDestroy(Semaphore& s) : target(&s) {}
  // The moved-from object loses its target, so moving the guard around does not signal; only the
  // final holder does.
  SignalOnDestroy(SignalOnDestroy&& other) noexcept : target(std::exchange(other.target, nullptr)) {}
  ~SignalOnDestroy() {
    if (target) target->signal();
  }
};

TEST(SerialQueue, ATaskMayReleaseTheLastReferenceAndLaterWorkIsDroppedUnrun) {
  auto queue = SerialQueue::create("self-release");
  std::weak_ptr<SerialQueue> weak = queue;
  SerialQueue* raw = queue.get();
  Semaphore released, pending_destroyed, timer_destroyed;
  bool pending_ran = false;
  Semaphore gate;

  // The closure takes over the only strong reference, so from here on the queue is reached through
  // raw. That pointer stays valid as long as the gate is closed.
  raw->async([&, self = std::move(queue)]() mutable {
    gate.wait();  // hold the queue until the work below is queued
    self.reset();
    released.signal();
  });
  // The guard is shared, so it signals once, when the last copy of the closure goes, whether or
  // not the task ran.
  raw->async([&, guard = std::make_shared<SignalOnDestroy>(pending_destroyed)] { pending_ran = true; });
  // Due in an hour, so a signal within kBound means the timer was discarded and not waited for.
  raw->after(1h, [guard = std::make_shared<SignalOnDestroy>(timer_destroyed)] {});
  // After this the worker may release the queue at any moment, so raw must not be used again.
  gate.signal();

  ASSERT_TRUE(released.wait_for(kBound));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(pending_destroyed.wait_for(kBound));
  EXPECT_TRUE(timer_destroyed.wait_for(kBound));
  EXPECT_FALSE(pending_ran);
}

TEST(SerialQueue, ReleasingWhileTheTaskClosureIsDestroyedOnTheWorker) {
  // The last reference lives in the closure and goes when the worker destroys it after the run.
  struct Payload {
    // Members are destroyed in reverse order of declaration, so the signal comes only after the
    // queue reference has been given up.
    SignalOnDestroy after_queue;  // destroyed last
    std::shared_ptr<SerialQueue> queue;
  };
  Semaphore gone;
  auto queue = SerialQueue::create("closure-release");
  SerialQueue* raw = queue.get();
  auto payload = std::make_shared<Payload>(Payload{SignalOnDestroy(gone), std::move(queue)});
  // The queue's destructor can thus run on its own worker, and a thread cannot join itself; the
  // signal shows that the release came to an end.
  raw->async([payload = std::move(payload)] {});
  EXPECT_TRUE(gone.wait_for(kBound));
}

}  // namespace
}  // namespace kelmora::platform::dispatch
