// A simulator session on a simulated device booted into its own device host process: real
// frames through the native callback into the fan-out and the key-frame cache, and a clean
// teardown. This thread plays the main thread and turns its run loop while native calls run
// on a worker.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "native/native_bridge.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "simulators/refresh_timer.hpp"
#include "simulators/session.hpp"
#include "../platform/devicehost/device_host_fixture.hpp"

namespace kelmora::simulators::session {
namespace {

using namespace std::chrono_literals;
using Kind = FrameSubscription::Received::Kind;

class SessionOnDeviceTest : public kelmora::testing::DeviceHostTest {
 protected:
  void SetUp() override {
    platform::dispatch::main_queue().adopt_current_thread();
    DeviceHostTest::SetUp();
  }

  template <class F>
  static auto off_main(F f) {
    auto done = std::async(std::launch::async, std::move(f));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      platform::dispatch::main_queue().run_until(std::chrono::steady_clock::now() + 10ms);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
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
    for (auto got = viewer.try_recv(); got.kind == Kind::Packet; got = viewer.try_recv())
      if (got.packet->keyframe) key = got.packet;
    if (!key) off_main([&] { session.request_keyframe(); });
  }
  ASSERT_TRUE(key) << "no key frame reached the viewer";
  EXPECT_EQ(key->width, 750u);
  EXPECT_TRUE(key->decoder_config.has_value());
  ASSERT_TRUE(key->codec.has_value());
  EXPECT_EQ(key->codec->rfind("avc1.42", 0), 0u);
  auto cached = session.latest_keyframe();
  ASSERT_TRUE(cached);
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
    owner.close();
    return true;
  });
  EXPECT_EQ(metrics->stream_pipeline_resets.load(), 1u);
  EXPECT_EQ(session.state(), state::SessionState::ShuttingDown);
}

}  // namespace
}  // namespace kelmora::simulators::session
