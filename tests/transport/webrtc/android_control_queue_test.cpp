// The control queue of an Android data channel over a recording device: runs of moves merged
// behind a slow message, one message at a time, the clamp and finiteness rules of touches,
// failures logged without stopping the queue, and the end once the sender is gone.
#include "transport/webrtc/android_control_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "control/recording_android_device.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"

namespace kelmora::transport::webrtc {
namespace {

using api::routes::ControlMessage;
using control::testing::RecordingAndroidDevice;
using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Message = ControlMessage;

Message touch(std::string phase, double x = 0.5, double y = 0.5) { return {Message::Touch{x, y, std::move(phase)}}; }

class AndroidControlQueueTest : public ::testing::Test {
 protected:
  AndroidControlQueueTest() {
    static const bool logging_ready = (logging::init(), true);
    (void)logging_ready;
  }

  // One message straight through the executor.
  error::AppResult<void> run(Message message) {
    std::promise<error::AppResult<void>> result;
    run_android_webrtc_control_message(*pool_, device_, std::move(message),
                                       [&](error::AppResult<void> r) { result.set_value(std::move(r)); });
    return result.get_future().get();
  }

  // Starts a queue; `ended` is fulfilled once it has ended.
  AndroidControlQueueSender start() {
    return run_android_webrtc_control_queue(pool_, "android:Pixel", device_, [this] { ended_.set_value(); });
  }
  bool wait_end() { return end_.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

  kelmora::testing::ScopedSettings settings_{env::Snapshot{{"KELMORA_LOG", "warn"}}};
  std::shared_ptr<runtime::BlockingPool> pool_ = std::make_shared<runtime::BlockingPool>();
  std::shared_ptr<RecordingAndroidDevice> device_ = std::make_shared<RecordingAndroidDevice>();
  std::promise<void> ended_;
  std::future<void> end_ = ended_.get_future();
};

TEST_F(AndroidControlQueueTest, TouchesAreCheckedClampedAndSentAsOneFinger) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    Message message;
    std::string call;          // what reached the device, or empty
    std::string refusal = {};  // the BadRequest message, or empty
  };
  const std::string point = "`x` and `y` must be finite normalized numbers.";
  const std::vector<Case> cases = {
      {touch("began", -0.5, 1.7), "touch began 0,1"},
      {{Message::EdgeTouch{1.2, 0.4, "moved", "diagonal"}}, "touch moved 1,0.4"},
      // The second finger is not looked at, not even for finiteness.
      {{Message::MultiTouch{0.2, 0.3, inf, nan, "ended"}}, "touch ended 0.2,0.3"},
      {touch("began", nan, 0.5), "", point},
      {touch("began", 0.5, -inf), "", point},
      {{Message::EdgeTouch{inf, 0.4, "moved", "left"}}, "", point},
      {{Message::MultiTouch{0.2, nan, 0.5, 0.5, "moved"}}, "", "`x1` and `y1` must be finite normalized numbers."},
      // The rest goes by the Android control table.
      {{Message::Key{4, std::nullopt}}, "key 4 0"},
      {{Message::Crown{1}}, "", "Digital Crown rotation is only available for Apple Watch simulators."},
  };
  for (const auto& c : cases) {
    const auto before = device_->calls().size();
    auto result = run(c.message);
    const auto calls = device_->calls();
    if (c.refusal.empty()) {
      EXPECT_THAT(result, IsOk()) << c.message.type();
      ASSERT_EQ(calls.size(), before + 1) << c.message.type();
      EXPECT_EQ(calls.back(), c.call);
    } else {
      EXPECT_THAT(result, HasError(AppError::Kind::BadRequest, c.refusal)) << c.message.type();
      EXPECT_EQ(calls.size(), before) << c.message.type();
    }
  }
}

TEST_F(AndroidControlQueueTest, AThrowingDeviceCallIsAJoinFailureOfItsKind) {
  device_->throw_on = "touch";
  EXPECT_THAT(run(touch("began")),
              HasError(AppError::Kind::Internal, "Failed to join Android touch task: task panicked: device fell over"));
  device_->throw_on = "home";
  EXPECT_THAT(run({Message::Home{}}), HasError(AppError::Kind::Internal,
                                               "Failed to join Android control task: task panicked: device fell over"));
}

// Ten moves that wait behind a slow message run as the newest one (an edge touch may take a
// touch's place), then the touch that ends.
TEST_F(AndroidControlQueueTest, WaitingMovesShrinkToTheNewest) {
  device_->set_gate(false);
  {
    auto sender = start();
    ASSERT_TRUE(sender.send(touch("began", 0.05)));
    ASSERT_TRUE(device_->wait_for_calls(1));
    for (int i = 1; i <= 9; ++i) ASSERT_TRUE(sender.send(touch("moved", i / 10.0)));
    ASSERT_TRUE(sender.send({Message::EdgeTouch{0.95, 0.25, "moved", "left"}}));
    ASSERT_TRUE(sender.send(touch("ended", 0.95)));
    // Two-finger moves and moves with another word are never merged.
    ASSERT_TRUE(sender.send({Message::MultiTouch{0.1, 0.1, 0.9, 0.9, "moved"}}));
    ASSERT_TRUE(sender.send({Message::MultiTouch{0.2, 0.2, 0.9, 0.9, "moved"}}));
    ASSERT_TRUE(sender.send(touch("Moved", 0.3)));
    ASSERT_TRUE(sender.send(touch("Moved", 0.4)));
    device_->set_gate(true);
  }
  ASSERT_TRUE(wait_end());
  EXPECT_THAT(device_->calls(),
              ElementsAre("touch began 0.05,0.5", "touch moved 0.95,0.25", "touch ended 0.95,0.5",
                          "touch moved 0.1,0.1", "touch moved 0.2,0.2", "touch Moved 0.3,0.5", "touch Moved 0.4,0.5"));
}

// A failing message is logged and the next one runs; what was queued runs after the sender is
// gone, and only then does the queue end.
TEST_F(AndroidControlQueueTest, FailuresAreLoggedAndTheQueueGoesOn) {
  device_->fail_on = "key";
  device_->set_gate(false);
  ::testing::internal::CaptureStdout();
  {
    auto sender = start();
    ASSERT_TRUE(sender.send({Message::Key{4, std::nullopt}}));
    ASSERT_TRUE(device_->wait_for_calls(1));
    ASSERT_TRUE(sender.send({Message::Crown{2}}));
    ASSERT_TRUE(sender.send({Message::Home{}}));
    ASSERT_TRUE(sender.send({Message::RotateRight{}}));
  }
  EXPECT_EQ(end_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  device_->set_gate(true);
  ASSERT_TRUE(wait_end());
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(device_->calls(), ElementsAre("key 4 0", "home", "rotate 1"));
  EXPECT_THAT(log, HasSubstr("Android WebRTC control message failed for android:Pixel: device said no"));
  EXPECT_THAT(log, HasSubstr("Android WebRTC control message failed for android:Pixel: Digital Crown rotation is only "
                             "available for Apple Watch simulators."));
}

// Messages of one queue never overlap, even when they arrive while one runs.
TEST_F(AndroidControlQueueTest, OneMessageAtATime) {
  struct Overlap final : control::AndroidControlDevice {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    error::AppResult<void> step() {
      const int now = ++running;
      for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++calls;
      return {};
    }
    error::AppResult<void> send_touch(std::string_view, double, double) override { return step(); }
    error::AppResult<void> send_key(std::uint16_t, std::uint32_t) override { return step(); }
    error::AppResult<void> press_button(std::string_view, std::uint32_t) override { return step(); }
    error::AppResult<void> dismiss_keyboard() override { return step(); }
    error::AppResult<void> press_home() override { return step(); }
    error::AppResult<void> open_app_switcher() override { return step(); }
    error::AppResult<void> rotate_by_quarter_turns(std::int16_t) override { return step(); }
    error::AppResult<void> toggle_appearance() override { return step(); }
  };
  auto device = std::make_shared<Overlap>();
  std::promise<void> ended;
  {
    auto sender = run_android_webrtc_control_queue(pool_, "android:Pixel", device, [&] { ended.set_value(); });
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&] {
        for (int i = 0; i < 10; ++i)
          sender.send(i % 2 ? Message{Message::Home{}} : Message{Message::Key{4, std::nullopt}});
      });
    for (auto& s : senders) s.join();
  }
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(device->calls, 40);
  EXPECT_EQ(device->most, 1);
}

// Past its limit a queue drops what arrives, the end of a touch excepted, and takes messages
// again once it has drained.
TEST_F(AndroidControlQueueTest, AFloodPastTheLimitIsDropped) {
  device_->set_gate(false);
  ::testing::internal::CaptureStdout();
  {
    auto sender = run_android_webrtc_control_queue(pool_, "android:Pixel", device_, [this] { ended_.set_value(); }, 3);
    ASSERT_TRUE(sender.send(touch("began")));
    ASSERT_TRUE(device_->wait_for_calls(1));
    for (std::uint16_t code = 4; code < 10; ++code) EXPECT_TRUE(sender.send({Message::Key{code, std::nullopt}}));
    EXPECT_TRUE(sender.send(touch("ended", 0.25)));
    device_->set_gate(true);
    ASSERT_TRUE(device_->wait_for_calls(5));
    ASSERT_TRUE(sender.send({Message::Home{}}));
  }
  ASSERT_TRUE(wait_end());
  const auto log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(device_->calls(),
              ElementsAre("touch began 0.5,0.5", "key 4 0", "key 5 0", "key 6 0", "touch ended 0.25,0.5", "home"));
  EXPECT_THAT(log, HasSubstr("Android WebRTC control queue full for android:Pixel: dropping control messages until it "
                             "drains"));
  EXPECT_THAT(log, HasSubstr("Android WebRTC control queue for android:Pixel takes messages again; 3 were dropped"));
}

TEST_F(AndroidControlQueueTest, APoolThatShutsDownEndsTheQueue) {
  device_->set_gate(false);
  auto sender = start();
  ASSERT_TRUE(sender.send({Message::Home{}}));
  ASSERT_TRUE(device_->wait_for_calls(1));
  ASSERT_TRUE(sender.send({Message::AppSwitcher{}}));
  // The running message ends once the shut-down has begun: what waits behind it never runs.
  std::thread stop([&] { pool_->shutdown(); });
  while (!pool_->stopping()) std::this_thread::yield();
  device_->set_gate(true);
  stop.join();
  ASSERT_TRUE(wait_end());
  EXPECT_FALSE(sender.send({Message::Home{}}));
  EXPECT_THAT(device_->calls(), ElementsAre("home"));
}

}  // namespace
}  // namespace kelmora::transport::webrtc
