// POST /api/stream-quality answers from the blocking pool, never holding the HTTP worker.
#include "api/routes/stream_quality.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "simulators/registry.hpp"
#include "simulators/session.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

// A live session whose encoder rebuild waits (as a display that is slow to hand out its picture).
class SlowRebuildStream final : public simulators::session::NativeStream {
 public:
  // State shared by the test and the stream. rebuilds tells the test that a rebuild has begun,
  // open lets that rebuild finish, and both are read and written under the mutex.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int rebuilds = 0;
  };
  explicit SlowRebuildStream(std::shared_ptr<Gate> gate) : gate_(std::move(gate)), native_(nullptr) {}
  const native::bridge::NativeSession& native() const override { return native_; }
  error::AppResult<void> start() override { return {}; }
  void request_refresh() override {}
  void request_keyframe() override {}
  // Announces the rebuild, then blocks until the test opens the gate. The wait gives up the mutex
  // while it sleeps, so the test can lock it to read rebuilds and to set open.
  void reconfigure_video_encoder() override {
    std::unique_lock lock(gate_->mutex);
    ++gate_->rebuilds;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
  }
  void set_client_foreground(bool) override {}
  std::uint32_t rotation_quarter_turns() override { return 0; }
  nlohmann::json video_encoder_stats() override { return nlohmann::json::object(); }
  void set_frame_handler(native::bridge::NativeSession::FrameHandler) override {}
  void close() override {}

 private:
  // Held jointly with the test, so the gate lasts as long as whichever of them goes last.
  std::shared_ptr<Gate> gate_;
  native::bridge::NativeSession native_;
};

TEST(StreamQualityRoute, PostAnswersFromThePoolWhileTheEncodersAreRebuilt) {
  kelmora::testing::ScopedSettings settings;
  config::Config config;
  config.video_codec = "auto";
  auto state_ = AppState::create(config);
  auto gate = std::make_shared<SlowRebuildStream::Gate>();
  // The registry is replaced by one whose factory wraps a SlowRebuildStream, so that each session
  // it creates shares the gate above and needs no real simulator.
  state_.registry = simulators::registry::SessionRegistry(
      state_.metrics, state_.blocking_pool,
      [gate](const native::bridge::NativeBridge&, std::string udid, std::shared_ptr<metrics::counters::Metrics> metrics,
             std::weak_ptr<simulators::refresh::RefreshTimer> timer) {
        return error::AppResult<simulators::session::SessionOwner>(simulators::session::SessionOwner::over(
            std::move(udid), std::make_unique<SlowRebuildStream>(gate), std::move(metrics),
            {.refresh_timer = std::move(timer)}));
      });
  // The session has to exist before the request, otherwise there would be no encoder to rebuild
  // and the gate would never be reached.
  ASSERT_TRUE(state_.registry.get_or_create("SIM-1").ok());

  http::Request request;
  request.method = "POST";
  request.headers.set("content-type", "application/json");
  request.body = R"({"fps":24})";
  std::promise<http::Response> answered;
  auto answer = answered.get_future();
  std::atomic<bool> returned{false};
  // The handler runs on a thread of its own, so that if it did block on the rebuild, the test
  // could still go on and see that returned stays false.
  std::thread worker([&] {
    set_stream_quality(state_, request, http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
    returned = true;
  });
  {
    std::unique_lock lock(gate->mutex);
    // Waits until the rebuild is under way. From here on it is known to be stuck at the gate, so
    // the checks that follow do not race with its end.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->rebuilds == 1; }));
  }
  // The handler's own thread (a runtime worker in the service) is free again while the rebuild waits.
  for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned.load());
  // A wait of zero only polls: the answer must not be there yet, since it has to follow the
  // rebuild.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(gate->mutex);
    // The flag is changed under the mutex, so the rebuild cannot miss the wake-up between testing
    // the flag and going to sleep.
    gate->open = true;
    gate->changed.notify_all();
  }
  worker.join();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto response = answer.get();
  EXPECT_EQ(response.status, 200);
  // The answer carries the frame rate from the request, so it reflects the new setting.
  EXPECT_EQ(kelmora::json::parse_nlohmann(response.body)["quality"]["fps"], 24);
}

}  // namespace
}  // namespace kelmora::api::routes
