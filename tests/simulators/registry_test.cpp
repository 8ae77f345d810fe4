// The session registry over a factory of fake sessions: one creation in flight per UDID that
// later callers join, failures that leave no entry, and forget/remove releasing the session
// outside the registry's lock.
#include "simulators/registry.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_stream.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::simulators::registry {
namespace {

using namespace std::chrono_literals;
using session::SimulatorSession;
using testing::StreamLog;

class RegistryTest : public ::testing::Test {
 protected:
  // A factory whose creations wait on `gate` and fail while `fail` holds a text.
  struct FactoryState {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> calls;
    bool gate_open = true;
    std::optional<std::string> fail;
    std::map<std::string, std::shared_ptr<StreamLog>> logs;
  };
  std::shared_ptr<FactoryState> factory = std::make_shared<FactoryState>();
  std::shared_ptr<metrics::counters::Metrics> metrics = std::make_shared<metrics::counters::Metrics>();
  std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>();
  SessionRegistry registry{metrics, pool, [f = factory](const native::bridge::NativeBridge&, std::string udid,
                                                        std::shared_ptr<metrics::counters::Metrics> m)
                                              -> error::AppResult<SimulatorSession> {
                             std::unique_lock lock(f->mutex);
                             ++f->calls[udid];
                             f->changed.notify_all();
                             f->changed.wait(lock, [&] { return f->gate_open; });
                             if (f->fail) return error::AppError::native(*f->fail);
                             auto log = std::make_shared<StreamLog>();
                             f->logs[udid] = log;
                             return testing::fake_session(log, std::move(m), {}, {}, udid);
                           }};

  void set_gate(bool open) {
    std::lock_guard lock(factory->mutex);
    factory->gate_open = open;
    factory->changed.notify_all();
  }
  int calls(const std::string& udid) {
    std::lock_guard lock(factory->mutex);
    return factory->calls[udid];
  }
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
    ASSERT_TRUE(factory->changed.wait_for(lock, 5s, [&] { return factory->calls["A"] == 1; }));
  }
  // A creation in flight holds no registry lock: other calls answer at once.
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(registry.get("A"));
  registry.forget("B");
  EXPECT_TRUE(registry.values().empty());
  set_gate(true);
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->same_session(*b));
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
  auto finish = may_finish.get_future().share();
  log->on_destroy = [&torn_down_on, finish] {
    torn_down_on.set_value(std::this_thread::get_id());
    finish.wait();
  };
  registry.forget("A");
  auto where = torn_down_on.get_future();
  ASSERT_EQ(where.wait_for(5s), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
  EXPECT_FALSE(registry.get("A"));
  auto other = std::async(std::launch::async, [&] { return registry.get_or_create("B"); });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << "the registry is not locked during the teardown";
  EXPECT_TRUE(other.get().ok());
  may_finish.set_value();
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
  registry.forget("A");  // for example, a boot that follows
  auto fresh = create_async("A");
  {
    std::unique_lock lock(factory->mutex);
    ASSERT_TRUE(factory->changed.wait_for(lock, 5s, [&] { return factory->calls["A"] == 2; }));
  }
  set_gate(true);
  auto old_one = pending.get(), new_one = fresh.get();
  ASSERT_TRUE(old_one.ok() && new_one.ok());
  EXPECT_FALSE(old_one->same_session(*new_one));
  EXPECT_TRUE(registry.get("A")->same_session(*new_one));
}

TEST_F(RegistryTest, RemoveKeepsASessionWithAViewerRunningUntilTheViewerLeaves) {
  auto made = registry.get_or_create("A");
  ASSERT_TRUE(made.ok());
  auto log = factory->logs["A"];
  auto viewer = made->subscribe();
  { auto drop = std::move(*made); }
  registry.remove("A");
  EXPECT_FALSE(registry.get("A"));
  EXPECT_FALSE(log->destroyed);
  { auto gone = std::move(viewer); }
  EXPECT_TRUE(log->wait([&] { return log->destroyed; }));  // once the refresh pump has noticed

  // Without a viewer, remove destroys the native session at once.
  auto b = registry.get_or_create("B");
  ASSERT_TRUE(b.ok());
  { auto drop = std::move(*b); }
  auto b_log = factory->logs["B"];
  registry.remove("B");
  EXPECT_TRUE(b_log->wait([&] { return b_log->destroyed; }));
}

TEST_F(RegistryTest, ReconfigureReachesEveryLiveSession) {
  registry.reconfigure_video_encoders();  // nothing to do
  ASSERT_TRUE(registry.get_or_create("A").ok());
  ASSERT_TRUE(registry.get_or_create("B").ok());
  registry.reconfigure_video_encoders();
  EXPECT_EQ(factory->logs["A"]->reconfigures, 1);
  EXPECT_EQ(factory->logs["B"]->reconfigures, 1);
}

}  // namespace
}  // namespace kelmora::simulators::registry
