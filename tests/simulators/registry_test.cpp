// The session registry over a factory of fake sessions: one creation in flight per UDID that
// later callers join, failures that leave no entry, forget closing the session on the pool
// once its last holder is gone, and a shutdown that closes every session within its deadline.
#include "simulators/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_stream.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::simulators::registry {
namespace {

using namespace std::chrono_literals;
using session::SessionOwner;
using session::SimulatorSession;
using session::FrameSubscription;
using testing::FakeStream;
using testing::StreamLog;

// Runs a real registry over fake sessions. The registry is declared last because its initialiser
// uses the metrics, the pool and the factory state, and members are destroyed in reverse order, so
// it goes before them.
class RegistryTest : public ::testing::Test {
 protected:
  // A factory whose creations wait on `gate` and fail while `fail` holds a text.
  struct FactoryState {
    // Guards every field below while creations run, since the factory and the test's thread both
    // use them.
    std::mutex mutex;
    std::condition_variable changed;
    // Counted before the gate is waited on, so a count that has gone up tells a test that the
    // creation is in flight.
    std::map<std::string, int> calls;
    bool gate_open = true;
    // Read after the gate opens, and not cleared by a failure: creations go on failing until the
    // test resets it.
    std::optional<std::string> fail;
    // Holds the log of the newest session made for each UDID, the test's way to that session's
    // stream. A failed creation adds none, and a second creation replaces the first one's log, so
    // a test that needs the old one must keep its own pointer.
    std::map<std::string, std::shared_ptr<StreamLog>> logs;
  };
  std::shared_ptr<FactoryState> factory = std::make_shared<FactoryState>();
  std::shared_ptr<metrics::counters::Metrics> metrics = std::make_shared<metrics::counters::Metrics>();
  std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>();
  // The factory captures the shared state by value, so a creation still running keeps that state
  // alive by itself.
  SessionRegistry registry{metrics, pool, [f = factory](const native::bridge::NativeBridge&, std::string udid,
                                                        std::shared_ptr<metrics::counters::Metrics> m,
                                                        std::weak_ptr<refresh::RefreshTimer> timer)
                                              -> error::AppResult<SessionOwner> {
                             std::unique_lock lock(f->mutex);
                             ++f->calls[udid];
                             f->changed.notify_all();
                             // The wait gives up the mutex while the gate is closed. Several
                             // creations can therefore stand here at once, and the test can still
                             // read the counts and open the gate.
                             f->changed.wait(lock, [&] { return f->gate_open; });
                             if (f->fail) return error::AppError::native(*f->fail);
                             auto log = std::make_shared<StreamLog>();
                             f->logs[udid] = log;
                             return testing::fake_session(log, std::move(m), {.refresh_timer = std::move(timer)}, udid);
                           }};

  void set_gate(bool open) {
    std::lock_guard lock(factory->mutex);
    factory->gate_open = open;
    factory->changed.notify_all();
  }
  // Looking up an unknown UDID inserts a zero, so a UDID that never reached the factory reads as
  // 0.
  int calls(const std::string& udid) {
    std::lock_guard lock(factory->mutex);
    return factory->calls[udid];
  }
  // Starts a creation without blocking the test and hands its result over as a future. The promise
  // sits in a shared pointer because a promise cannot be copied, while the callback that captures
  // it may have to be.
  std::future<error::AppResult<SimulatorSession>> create_async(std::string udid) {
    auto promise = std::make_shared<std::promise<error::AppResult<SimulatorSession>>>();
    auto future = promise->get_future();
    registry.get_or_create_async(std::move(udid), [promise](auto result) { promise->set_value(std::move(result)); });
    return future;
  }
};

TEST_F(RegistryTest, ConcurrentCallersJoinOneCreationWhileTheRegistryStaysUsable) {
  set_gate(false);
  auto first = create_async("A");
  auto second = create_async("A");
  {
    std::unique_lock lock(factory->mutex);
    // Once the count is 1 the factory stands at its closed gate, so the calls below meet a
    // creation that is certainly unfinished.
    ASSERT_TRUE(factory->changed.wait_for(lock, 5s, [&] { return factory->calls["A"] == 1; }));
  }
  // A creation in flight holds no registry lock: other calls answer at once.
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(registry.get("A"));
  // Forgetting a UDID that has no entry does nothing, and the creation of A is not touched.
  registry.forget("B");
  EXPECT_TRUE(registry.values().empty());
  set_gate(true);
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->same_session(*b));
  // Both futures have their results by now, so a count of 1 shows that the second caller got the
  // first one's session and started no creation.
  EXPECT_EQ(calls("A"), 1);
  ASSERT_TRUE(registry.get("A"));
  EXPECT_TRUE(registry.get("A")->same_session(*a));
  EXPECT_FALSE(registry.get("a")) << "keys compare byte for byte";
}

TEST_F(RegistryTest, AFailedCreationLeavesNoEntryAndTheNextCallTriesAgain) {
  factory->fail = "Unable to attach display";
  auto failed = registry.get_or_create("A");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Unable to attach display");
  EXPECT_EQ(registry.size(), 0u);
  factory->fail.reset();
  EXPECT_TRUE(registry.get_or_create("A").ok());
  // The count of 2 shows that the failure was not kept as an answer: the second call went to the
  // factory again.
  EXPECT_EQ(calls("A"), 2);
}

TEST_F(RegistryTest, ForgetReleasesTheSessionOnThePoolOutsideTheLock) {
  auto made = registry.get_or_create("A");
  ASSERT_TRUE(made.ok());
  auto log = factory->logs["A"];
  { auto drop = std::move(*made); }

  // The teardown blocks until the test has used the registry from another thread.
  std::promise<std::thread::id> torn_down_on;
  std::promise<void> may_finish;
  // A shared future can be copied, which the closure needs to be stored as the std::function in
  // on_destroy.
  auto finish = may_finish.get_future().share();
  log->on_destroy = [&torn_down_on, finish] {
    torn_down_on.set_value(std::this_thread::get_id());
    finish.wait();
  };
  // The test's own handle was dropped above, so the registry is the last holder and forgetting the
  // entry starts the close.
  registry.forget("A");
  auto where = torn_down_on.get_future();
  ASSERT_EQ(where.wait_for(5s), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
  EXPECT_FALSE(registry.get("A"));
  // Made from another thread so that a registry lock held during the teardown shows as a timeout
  // here instead of blocking the test's own thread in the call.
  auto other = std::async(std::launch::async, [&] { return registry.get_or_create("B"); });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << "the registry is not locked during the teardown";
  EXPECT_TRUE(other.get().ok());
  may_finish.set_value();
  // The fake sets destroyed after on_destroy returns, which needs may_finish first, so the test
  // waits for the flag instead of reading it at once.
  EXPECT_TRUE(log->wait([&] { return log->destroyed; }));

  // The next request makes a new session for the UDID.
  auto again = registry.get_or_create("A");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(calls("A"), 2);
}

TEST_F(RegistryTest, ForgetDuringACreationDetachesIt) {
  set_gate(false);
  auto pending = create_async("A");
  {
    std::unique_lock lock(factory->mutex);
    ASSERT_TRUE(factory->changed.wait_for(lock, 5s, [&] { return factory->calls["A"] == 1; }));
  }
  // Takes A out while its factory call is still held at the gate. The call itself goes on, but its
  // session must not become the entry for A.
  registry.forget("A");  // for example, a boot that follows
  auto fresh = create_async("A");
  {
    std::unique_lock lock(factory->mutex);
    // A count of 2 while the gate is still closed shows that the second request started its own
    // creation and did not join the forgotten one.
    ASSERT_TRUE(factory->changed.wait_for(lock, 5s, [&] { return factory->calls["A"] == 2; }));
  }
  set_gate(true);
  auto old_one = pending.get(), new_one = fresh.get();
  ASSERT_TRUE(old_one.ok() && new_one.ok());
  EXPECT_FALSE(old_one->same_session(*new_one));
  // Both creations are released together and may finish in either order; the entry has to be the
  // later request's session in both cases.
  EXPECT_TRUE(registry.get("A")->same_session(*new_one));
}

TEST_F(RegistryTest, AForgottenSessionWithAViewerRunsUntilTheViewerLeaves) {
  auto made = registry.get_or_create("A");
  ASSERT_TRUE(made.ok());
  auto log = factory->logs["A"];
  // The subscription holds the session by itself, so it stays open when the handle is dropped
  // below and the registry forgets it.
  auto viewer = made->subscribe();
  { auto drop = std::move(*made); }
  std::promise<std::thread::id> torn_down_on;
  // Set before forget, because from then on the close may begin on a pool thread as soon as the
  // viewer goes.
  log->on_destroy = [&torn_down_on] { torn_down_on.set_value(std::this_thread::get_id()); };
  registry.forget("A");
  EXPECT_FALSE(registry.get("A"));
  EXPECT_FALSE(log->destroyed);
  FakeStream::deliver(log, 1, true);
  EXPECT_EQ(viewer.try_recv().kind, FrameSubscription::Received::Kind::Packet) << "the viewer still streams";
  { auto gone = std::move(viewer); }
  auto where = torn_down_on.get_future();
  ASSERT_EQ(where.wait_for(5s), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id()) << "closed on the pool, not by the last viewer";
  EXPECT_TRUE(log->wait([&] { return log->destroyed; }));
}

TEST_F(RegistryTest, ACreationForgottenWhileRunningClosesWithItsLastCaller) {
  set_gate(false);
  auto pending = create_async("A");
  {
    std::unique_lock lock(factory->mutex);
    ASSERT_TRUE(factory->changed.wait_for(lock, 5s, [&] { return factory->calls["A"] == 1; }));
  }
  registry.forget("A");
  set_gate(true);
  // The caller still gets a working session although the entry was forgotten. This handle is then
  // its one holder, and dropping it below leads to the close.
  auto made = pending.get();
  ASSERT_TRUE(made.ok());
  auto log = factory->logs["A"];
  EXPECT_FALSE(registry.get("A"));
  EXPECT_FALSE(log->destroyed);
  { auto drop = std::move(*made); }
  EXPECT_TRUE(log->wait([&] { return log->destroyed; }));
}

TEST_F(RegistryTest, ShutdownClosesEverySessionAndRefusesNewOnes) {
  auto a = registry.get_or_create("A");
  auto b = registry.get_or_create("B");
  auto c = registry.get_or_create("C");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto viewer = a->subscribe();
  auto forgotten_viewer = c->subscribe();
  // C leaves the table but stays open because its viewer holds it. The shutdown below must
  // therefore also reach sessions the table no longer lists.
  registry.forget("C");
  const auto caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> closed_on;
  for (auto udid : {"A", "B", "C"})
    factory->logs[udid]->on_destroy = [&] {
      // The closes may run on several pool threads at once, so the list needs its own lock.
      std::lock_guard lock(mutex);
      closed_on.push_back(std::this_thread::get_id());
    };

  EXPECT_TRUE(registry.shutdown(std::chrono::steady_clock::now() + 5s));
  for (auto udid : {"A", "B", "C"}) EXPECT_TRUE(factory->logs[udid]->destroyed) << udid;
  // Three entries for three sessions show that each was closed exactly once.
  ASSERT_EQ(closed_on.size(), 3u);
  for (auto id : closed_on) EXPECT_NE(id, caller) << "closed on the pool";
  EXPECT_EQ(viewer.recv().kind, FrameSubscription::Received::Kind::Closed);
  EXPECT_EQ(forgotten_viewer.recv().kind, FrameSubscription::Received::Kind::Closed);
  EXPECT_EQ(a->state(), state::SessionState::ShuttingDown);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(registry.get("A"));
  // Refused before the factory is reached, which is why the count for D stays 0 below.
  auto refused = registry.get_or_create("D");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to join session creation task: task was cancelled");
  EXPECT_EQ(calls("D"), 0);
}

TEST_F(RegistryTest, ShutdownWaitsNoLongerThanItsDeadlineAndACreationAfterItIsClosed) {
  // The returned handle is a temporary and is gone after this line, so the registry alone holds A.
  ASSERT_TRUE(registry.get_or_create("A").ok());
  auto log = factory->logs["A"];
  std::promise<void> may_finish;
  auto finish = may_finish.get_future().share();
  // Keeps the close of A blocked until the test lets it finish, so the shutdown cannot complete
  // within its 100 ms.
  log->on_destroy = [finish] { finish.wait(); };
  set_gate(false);
  auto pending = create_async("B");
  {
    std::unique_lock lock(factory->mutex);
    ASSERT_TRUE(factory->changed.wait_for(lock, 5s, [&] { return factory->calls["B"] == 1; }));
  }

  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(registry.shutdown(began + 100ms)) << "A's close is still running";
  // The bound is far above the 100 ms deadline so that a slow machine does not fail the test; a
  // shutdown that waited for A would not return at all.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  may_finish.set_value();
  EXPECT_TRUE(log->wait([&] { return log->destroyed; }));

  // The creation that was running ends in a closed session and an error for its caller.
  set_gate(true);
  // The factory does make a session for B once the gate opens, but the registry is already shut
  // down, so the caller gets the error and the new session is closed.
  auto made = pending.get();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "Failed to join session creation task: task was cancelled");
  // Read after the future is ready: the factory fills in this entry while it makes B, so before
  // that there may be no log.
  auto b_log = factory->logs["B"];
  EXPECT_TRUE(b_log->wait([&] { return b_log->destroyed; }));
}

TEST_F(RegistryTest, ASessionWhoseDeviceStopsLeavesAtOnceAndEndsItsViewersAndListeners) {
  auto a = registry.get_or_create("A");
  auto b = registry.get_or_create("B");
  auto c = registry.get_or_create("C");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto viewer = a->subscribe();
  auto forgotten_viewer = c->subscribe();
  registry.forget("C");
  std::atomic<int> heard{0}, removed_heard{0};
  a->on_device_end([&] { ++heard; });
  const auto removed = a->on_device_end([&] { ++removed_heard; });
  // Removed before the device ends, so removed_heard must stay 0 while the first listener counts
  // 1.
  a->remove_device_end_listener(removed);

  // The fake calls the session's end handler on this thread, so the entry and the listeners can be
  // checked as soon as the call returns.
  FakeStream::end_device(factory->logs["A"]);
  FakeStream::end_device(factory->logs["A"]);  // a second report changes nothing
  EXPECT_FALSE(registry.get("A")) << "out of the table before the hook returns";
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(removed_heard.load(), 0);
  EXPECT_TRUE(a->device_ended());
  // The wait has a deadline so that a viewer whose channel is never ended fails the test instead
  // of hanging it.
  EXPECT_EQ(viewer.recv_until(std::chrono::steady_clock::now() + 5s).kind, FrameSubscription::Received::Kind::Closed)
      << "the viewer is not left waiting on a session whose device is gone";
  EXPECT_TRUE(factory->logs["A"]->wait([&] { return factory->logs["A"]->destroyed; }));
  EXPECT_FALSE(a->ensure_started().ok());
  int late = 0;
  a->on_device_end([&] { ++late; });
  EXPECT_EQ(late, 1) << "a listener that comes after the end hears of it at once";

  // A forgotten session still held by its viewer ends the same way; other devices go on.
  FakeStream::end_device(factory->logs["C"]);
  EXPECT_EQ(forgotten_viewer.recv_until(std::chrono::steady_clock::now() + 5s).kind,
            FrameSubscription::Received::Kind::Closed);
  EXPECT_TRUE(factory->logs["C"]->wait([&] { return factory->logs["C"]->destroyed; }));
  ASSERT_TRUE(registry.get("B"));
  EXPECT_FALSE(factory->logs["B"]->destroyed);

  // The next request makes a new session.
  auto again = registry.get_or_create("A");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(calls("A"), 2);
  // The ended session is still held through a, so the new request has to make a separate one and
  // must not revive it.
  EXPECT_FALSE(again->same_session(*a));
  EXPECT_FALSE(again->device_ended());
}

// The end is reported on the native layer's thread, which may not close the session: with the
// pool stopping, the session waits for the registry's shutdown instead.
TEST_F(RegistryTest, ADeviceThatEndsWhileThePoolStopsIsClosedByTheShutdown) {
  auto a = registry.get_or_create("A");
  ASSERT_TRUE(a.ok());
  // Stopped before the device ends, so the close cannot be handed to a pool thread at that moment.
  pool->shutdown();
  FakeStream::end_device(factory->logs["A"]);
  EXPECT_FALSE(registry.get("A"));
  EXPECT_FALSE(factory->logs["A"]->destroyed) << "closed on the thread that reported the end";
  // The session has already left the table, so the shutdown must find it elsewhere and close it
  // although the pool has stopped.
  EXPECT_TRUE(registry.shutdown(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(factory->logs["A"]->wait([&] { return factory->logs["A"]->destroyed; }));
}

TEST_F(RegistryTest, ReconfigureReachesEveryLiveSession) {
  registry.reconfigure_video_encoders();  // nothing to do
  ASSERT_TRUE(registry.get_or_create("A").ok());
  ASSERT_TRUE(registry.get_or_create("B").ok());
  registry.reconfigure_video_encoders();
  // Exactly 1, because the first call came before there was any session to reach.
  EXPECT_EQ(factory->logs["A"]->reconfigures, 1);
  EXPECT_EQ(factory->logs["B"]->reconfigures, 1);
}

}  // namespace
}  // namespace kelmora::simulators::registry
