// A simulator session on a simulated device booted into its own device host process: real
// frames through the native callback into the fan-out and the key-frame cache, and a clean
// teardown. This thread plays the main thread and turns its run loop while native calls run
// on a worker.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "simulators/refresh_timer.hpp"
#include "simulators/registry.hpp"
#include "simulators/session.hpp"
#include "../platform/devicehost/device_host_fixture.hpp"

namespace kelmora::simulators::session {
namespace {

using namespace std::chrono_literals;
using Kind = FrameSubscription::Received::Kind;

// Holds the one rule of these tests: the test's thread acts as the main thread and must keep its
// queue running, so calls that may wait on that queue go through off_main.
class SessionOnDeviceTest : public kelmora::testing::DeviceHostTest {
 protected:
  void SetUp() override {
    // Comes before the base class sets up the device, so that its work already finds this thread
    // as the main queue's.
    platform::dispatch::main_queue().adopt_current_thread();
    DeviceHostTest::SetUp();
  }

  // Runs f on a worker and turns the main queue here in slices of 10 ms until f is done. Simply
  // waiting for the result could hang, because f may need work that only this thread carries out.
  template <class F>
  static auto off_main(F f) {
    auto done = std::async(std::launch::async, std::move(f));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      platform::dispatch::main_queue().run_until(std::chrono::steady_clock::now() + 10ms);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    // Also serves an f that returns nothing, and an exception thrown in f comes out here on the
    // test's thread.
    return done.get();
  }
};

TEST_F(SessionOnDeviceTest, RealFramesReachTheViewerAndTheKeyFrameCache) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  auto timer = refresh::RefreshTimer::threaded();
  auto made = off_main([&] { return SessionOwner::create(native::bridge::NativeBridge(), udid_, metrics, timer); });
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto owner = std::move(*made);
  auto session = owner.handle();
  ASSERT_TRUE(off_main([&] { return session.ensure_started(); }).ok());

  auto viewer = off_main([&] { return session.subscribe(); });
  transport::packet::SharedFramePacket key;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!key && std::chrono::steady_clock::now() < deadline) {
    platform::dispatch::main_queue().run_until(std::chrono::steady_clock::now() + 10ms);
    // Drains what has arrived and stops at the first result that is not a packet, such as Empty or
    // Lagged; the outer loop then tries again. If several key frames came, the newest is kept.
    for (auto got = viewer.try_recv(); got.kind == Kind::Packet; got = viewer.try_recv())
      if (got.packet->keyframe) key = got.packet;
    // Asked again each round because one request may bring no frame. The session limits the rate
    // itself: within 250 ms of the last key-frame request it does not send another at once.
    if (!key) off_main([&] { session.request_keyframe(); });
  }
  ASSERT_TRUE(key) << "no key frame reached the viewer";
  EXPECT_EQ(key->width, 750u);
  EXPECT_TRUE(key->decoder_config.has_value());
  ASSERT_TRUE(key->codec.has_value());
  EXPECT_EQ(key->codec->rfind("avc1.42", 0), 0u);
  auto cached = session.latest_keyframe();
  ASSERT_TRUE(cached);
  // Frames go on arriving after the loop, so the cache may already hold a later key frame than the
  // one the viewer read.
  EXPECT_GE(cached->sequence, key->sequence);
  EXPECT_GE(metrics->keyframes_encoded.load(), 1u);

  auto snapshot = off_main([&] { return session.snapshot(); });
  EXPECT_EQ(snapshot["displayReady"], true);
  EXPECT_EQ(snapshot["displayStatus"], "Streaming");
  EXPECT_EQ(snapshot["displayWidth"], 750);
  EXPECT_TRUE(snapshot["encoder"].is_object());

  // The last viewer goes, then the owner closes: the native session is torn down without hanging.
  off_main([&] {
    { auto gone = std::move(viewer); }
    // Comes after the viewer is gone, so the pipeline reset made when the last viewer leaves has
    // already happened. The count of 1 below shows that the close adds no second one.
    owner.close();
    return true;
  });
  EXPECT_EQ(metrics->stream_pipeline_resets.load(), 1u);
  EXPECT_EQ(session.state(), state::SessionState::ShuttingDown);
}

TEST_F(SessionOnDeviceTest, ADeviceHostThatDiesEndsTheSessionItsViewerAndItsEntry) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  auto pool = std::make_shared<runtime::BlockingPool>();
  registry::SessionRegistry registry(metrics, pool);
  auto made = off_main([&] { return registry.get_or_create(udid_); });
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto session = std::move(*made);
  ASSERT_TRUE(off_main([&] { return session.ensure_started(); }).ok());
  auto viewer = off_main([&] { return session.subscribe(); });
  // Atomic because the listener may run on another thread than the one that reads it.
  std::atomic<int> heard{0};
  session.on_device_end([&] { ++heard; });

  auto host = set().host(udid_);
  ASSERT_TRUE(host);
  // SIGKILL cannot be caught, so the host has no chance to say goodbye and the session must notice
  // the loss by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid), SIGKILL), 0);

  // Frames already on their way may come first; then the channel ends.
  Kind last = Kind::Empty;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (last != Kind::Closed && std::chrono::steady_clock::now() < deadline) {
    platform::dispatch::main_queue().run_until(std::chrono::steady_clock::now() + 10ms);
    // Reads past packets and lag reports until the channel is empty or closed. The check on last
    // is needed because a closed channel need not ever read as Empty.
    for (auto got = viewer.try_recv(); got.kind != Kind::Empty && last != Kind::Closed; got = viewer.try_recv())
      last = got.kind;
  }
  EXPECT_EQ(last, Kind::Closed) << "the viewer still waits on a device that is gone";
  EXPECT_EQ(heard.load(), 1);
  EXPECT_TRUE(session.device_ended());
  // Nobody called forget: the end of the device alone took the entry out of the registry.
  EXPECT_FALSE(registry.get(udid_));
  EXPECT_EQ(session.state(), state::SessionState::ShuttingDown);
  EXPECT_FALSE(off_main([&] { return session.ensure_started(); }).ok());
  off_main([&] {
    { auto gone = std::move(viewer); }
    // The viewer is dropped first and the shutdown runs off the main thread, so this thread can go
    // on turning the queue while sessions are torn down.
    return registry.shutdown(std::chrono::steady_clock::now() + 10s);
  });
}

}  // namespace
}  // namespace kelmora::simulators::session
