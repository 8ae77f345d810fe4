// Streaming sessions against a simulated device booted into its own device host process: the
// C session functions, the session objects behind them and the service-side owner. This thread
// plays the main thread and turns its run loop while native calls run on a worker.
#include "native/session/native_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "native/native_session.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/coresim/symbols.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/media/compression_faults.hpp"
#include "support/h264_oracle.hpp"
#include "text/json.hpp"
#include "zrp_native.h"
#include "../../platform/devicehost/device_host_fixture.hpp"

namespace kelmora::native::session {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct FreeString {
  void operator()(char* text) const { zrp_native_free_string(text); }
};
using CText = std::unique_ptr<char, FreeString>;

struct Frame {
  std::uint64_t sequence = 0;
  bool key = false;
  std::int32_t width = 0, height = 0;
  std::string codec;
  std::vector<std::uint8_t> config;
  std::vector<std::uint8_t> sample;
};

// Copies every frame the callback gets and releases its byte owners.
class Collector {
 public:
  static void callback(const zrp_native_frame* frame, void* user_data) {
    auto* self = static_cast<Collector*>(user_data);
    Frame copy;
    copy.sequence = frame->sequence;
    copy.key = frame->is_keyframe;
    copy.width = frame->width;
    copy.height = frame->height;
    if (frame->codec) copy.codec = frame->codec;
    if (frame->decoder_config.data)
      copy.config.assign(frame->decoder_config.data, frame->decoder_config.data + frame->decoder_config.length);
    copy.sample.assign(frame->sample.data, frame->sample.data + frame->sample.length);
    zrp_native_release_shared_bytes(frame->decoder_config);
    zrp_native_release_shared_bytes(frame->sample);
    if (self->hook) self->hook();
    std::lock_guard lock(self->mutex_);
    self->frames_.push_back(std::move(copy));
    self->changed_.notify_all();
  }

  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

  //! Runs on the state queue before a frame is recorded.
  std::function<void()> hook;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
};

class SessionTest : public testing::DeviceHostTest {
 protected:
  void SetUp() override {
    platform::dispatch::main_queue().adopt_current_thread();
    DeviceHostTest::SetUp();
  }

  static void turn_main(std::chrono::milliseconds span) {
    platform::dispatch::main_queue().run_until(std::chrono::steady_clock::now() + span);
  }

  // Runs `f` on a worker while this thread turns the main run loop (at most 30 s).
  template <class F>
  static auto off_main(F f) {
    auto done = std::async(std::launch::async, std::move(f));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      turn_main(20ms);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    return done.get();
  }

  // Turns the main run loop until `collector` holds `count` frames (at most 10 s).
  static bool wait_for_frames(Collector& collector, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (collector.count() < count && std::chrono::steady_clock::now() < deadline) turn_main(10ms);
    return collector.count() >= count;
  }

  zrp_native_session* create(std::string* error_text = nullptr) {
    return off_main([&] {
      char* error = nullptr;
      auto* session = zrp_native_session_create(udid_.c_str(), &error);
      CText owned(error);
      if (error_text && error) *error_text = error;
      return session;
    });
  }

  std::size_t count_events(const std::string& type) const {
    std::size_t n = 0;
    for (auto& e : events()) n += e["type"] == type;
    return n;
  }
};

TEST_F(SessionTest, StartedSessionStreamsH264ThatAnIndependentDecoderReads) {
  std::string error_text;
  zrp_native_session* session = create(&error_text);
  ASSERT_NE(session, nullptr) << error_text;
  Collector collector;
  zrp_native_session_set_frame_callback(session, &Collector::callback, &collector);
  EXPECT_TRUE(off_main([&] {
    char* error = nullptr;
    bool started = zrp_native_session_start(session, &error);
    CText owned(error);
    return started;
  }));
  ASSERT_TRUE(wait_for_frames(collector, 1));
  // Touches change the picture; each change is a new frame.
  for (const char* phase : {"began", "MOVED"}) {
    EXPECT_TRUE(off_main([&] { return zrp_native_session_send_touch(session, phase, 0.3, 0.6, nullptr); }));
    zrp_native_session_request_refresh(session);
  }
  // Latest wins: pictures offered faster than the encoder's pace may be replaced, so keep
  // changing the picture until enough frames are out (bounded).
  for (int i = 0; i < 50 && collector.count() < 5; ++i) {
    off_main([&] { return zrp_native_session_send_touch(session, "moved", 0.3 + 0.01 * i, 0.6, nullptr); });
    wait_for_frames(collector, std::min<std::size_t>(5, collector.count() + 1));
  }
  ASSERT_TRUE(wait_for_frames(collector, 5));
  zrp_native_session_set_frame_callback(session, nullptr, nullptr);
  auto frames = collector.frames();

  // The session's first frame is a key frame; a callback set after it was encoded may first get
  // a delta frame that was already in flight, then the key frame its registration asked for.
  if (frames[0].sequence == 1) EXPECT_TRUE(frames[0].key);
  const auto first_key = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.key; });
  ASSERT_NE(first_key, frames.end());
  EXPECT_LE(first_key - frames.begin(), 2);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1);
  frames.erase(frames.begin(), first_key);
  ASSERT_GE(frames.size(), 2u);

  ASSERT_TRUE(frames[0].key);
  EXPECT_THAT(frames[0].codec, StartsWith("avc1.42"));
  ASSERT_FALSE(frames[0].config.empty());
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (!frames[i].key) {
      EXPECT_TRUE(frames[i].codec.empty());
      EXPECT_TRUE(frames[i].config.empty());
    }
    EXPECT_FALSE(frames[i].sample.empty());
  }
  EXPECT_EQ(frames[0].width, 750);
  EXPECT_EQ(frames[0].height, 1334);

  std::vector<std::vector<std::uint8_t>> samples;
  for (const auto& f : frames) samples.push_back(f.sample);
  auto decoded = kelmora::testing::decode_with_avcc(frames[0].config, samples);
  EXPECT_EQ(decoded.error, "");
  std::string pattern;
  for (const auto& f : frames) pattern += (f.key ? "K" : "d") + std::to_string(f.sample.size()) + " ";
  // Every sample is taken; under load the compression session below the encoder sometimes
  // leaves a gap in frame_num, and the decoder then withholds one picture (known, not ours).
  EXPECT_GE(decoded.frames, static_cast<int>(samples.size()) - 1) << pattern;
  EXPECT_LE(decoded.frames, static_cast<int>(samples.size())) << pattern;
  EXPECT_EQ(decoded.width, 750);
  EXPECT_EQ(decoded.height, 1334);
  EXPECT_EQ(decoded.profile, 578);  // Constrained Baseline

  const auto file = dir_.path() / "session.h264";
  auto stream = kelmora::testing::annex_b_stream(frames[0].config, samples);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
  auto probed = kelmora::testing::probe_h264_file(file);
  EXPECT_EQ(probed.error, "");
  EXPECT_EQ(probed.profile, "Constrained Baseline");
  EXPECT_EQ(probed.has_b_frames, 0);
  EXPECT_EQ(probed.width, 750);
  EXPECT_EQ(probed.height, 1334);
  EXPECT_EQ(probed.picture_types.find('B'), std::string::npos);

  CText stats(zrp_native_session_video_encoder_stats(session));
  auto json = kelmora::json::parse_nlohmann(stats.get());
  EXPECT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 49u);
  EXPECT_EQ(zrp_native_session_rotation_quarter_turns(session), 0u);
  EXPECT_TRUE(zrp_native_session_send_touch(session, "ended", 0.5, 0.6, nullptr));
  EXPECT_GE(count_events("touch"), 3u);
  zrp_native_session_destroy(session);  // on the main thread: the window work runs inline
}

TEST_F(SessionTest, ANewListenerOnAStaticScreenStillGetsAKeyFrame) {
  zrp_native_session* session = create();
  ASSERT_NE(session, nullptr);
  Collector first, second;
  zrp_native_session_set_frame_callback(session, &Collector::callback, &first);
  ASSERT_TRUE(off_main([&] { return zrp_native_session_start(session, nullptr); }));
  ASSERT_TRUE(wait_for_frames(first, 1));

  // Let the frames of the start drain: then nothing moves on screen, and the new listener's key
  // frame can only come from its own request.
  auto* object = reinterpret_cast<ZRPNativeSession*>(session);
  const auto drain = [&] {
    for (auto quiet_until = std::chrono::steady_clock::now() + 300ms, limit = quiet_until + 10s;
         std::chrono::steady_clock::now() < quiet_until && quiet_until < limit;) {
      const auto sequence = object->session()->frameSequence();
      turn_main(50ms);
      if (object->session()->frameSequence() != sequence) quiet_until = std::chrono::steady_clock::now() + 300ms;
    }
  };
  drain();
  off_main([&] {
    zrp_native_session_set_frame_callback(session, &Collector::callback, &second);
    return 0;
  });
  const std::size_t first_count = first.count();
  ASSERT_TRUE(wait_for_frames(second, 1));
  EXPECT_TRUE(second.frames()[0].key);
  EXPECT_FALSE(second.frames()[0].config.empty());

  // The replaced callback gets nothing more; after NULL nobody does.
  off_main([&] {
    zrp_native_session_request_keyframe(session);
    zrp_native_session_set_frame_callback(session, nullptr, nullptr);
    zrp_native_session_request_keyframe(session);
    zrp_native_session_reconfigure_video_encoder(session);
    zrp_native_session_set_client_foreground(session, true);
    return 0;
  });
  const std::size_t second_count = second.count();
  // Later frames are encoded but delivered to no one (the sequence still rises). The frames of
  // the requests above drain first, so the next one is not paced out behind them.
  drain();
  const auto sequence = object->session()->frameSequence();
  zrp_native_session_request_keyframe(session);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (object->session()->frameSequence() == sequence && std::chrono::steady_clock::now() < deadline) turn_main(10ms);
  EXPECT_GT(object->session()->frameSequence(), sequence);
  EXPECT_EQ(first.count(), first_count);
  EXPECT_EQ(second.count(), second_count);
  zrp_native_session_destroy(session);
}

TEST_F(SessionTest, TwoListenersSeeTheSameSequencesAndRemovingOneKeepsTheOther) {
  auto created = off_main([&] { return ZRPNativeSession::initWithUDID(udid_); });
  ASSERT_TRUE(created.ok()) << created.error().description;
  auto& private_session = *(*created)->session();
  EXPECT_TRUE(private_session.isDisplayReady());
  EXPECT_EQ(private_session.displayStatus(), "Private display ready (750x1334)");
  EXPECT_TRUE(private_session.waitUntilReadyWithTimeout(0));

  std::mutex mutex;
  std::vector<std::uint64_t> a, b;
  auto token_a = private_session.addEncodedFrameListener([&](const encoder::EncodedFrame&, std::uint64_t s) {
    std::lock_guard lock(mutex);
    a.push_back(s);
  });
  auto token_b = private_session.addEncodedFrameListener([&](const encoder::EncodedFrame&, std::uint64_t s) {
    std::lock_guard lock(mutex);
    b.push_back(s);
  });
  EXPECT_NE(token_a, token_b);
  EXPECT_TRUE(private_session.waitForFirstEncodedFrameWithTimeout(5));
  auto count = [&](const std::vector<std::uint64_t>& v) {
    std::lock_guard lock(mutex);
    return v.size();
  };
  auto wait_for = [&](const std::vector<std::uint64_t>& v, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count(v) < n && std::chrono::steady_clock::now() < deadline) {
      private_session.requestKeyFrameRefresh();
      turn_main(20ms);
    }
    return count(v) >= n;
  };
  ASSERT_TRUE(wait_for(b, 2));
  private_session.removeEncodedFrameListener(token_a);
  const std::size_t a_after = count(a);
  const std::size_t b_after = count(b);
  ASSERT_TRUE(wait_for(b, b_after + 2));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(a.size(), a_after);
    // Both saw the same frames, with the same numbers, from b's first up to the removal. The
    // encoder may deliver a frame to `a` alone before `b` is added.
    ASSERT_FALSE(b.empty());
    const auto first = std::find(a.begin(), a.end(), b.front());
    ASSERT_NE(first, a.end()) << "b saw frame " << b.front() << ", which a, listening before it, did not";
    const std::vector<std::uint64_t> both(first, a.end());
    ASSERT_LE(both.size(), b.size());
    EXPECT_EQ(std::vector<std::uint64_t>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(both.size())), both);
  }
  private_session.removeEncodedFrameListener(token_b);
  private_session.removeEncodedFrameListener(ListenerToken{"not-a-token"});
  created->get()->disconnect();
}

TEST_F(SessionTest, DroppingTheLastHandleWhileACallbackRunsWaitsForItOffTheStateQueue) {
  zrp_native_session* handle = create();
  ASSERT_NE(handle, nullptr);
  std::promise<void> entered_promise, go_promise;
  auto entered = entered_promise.get_future();
  auto go = go_promise.get_future().share();
  std::atomic<bool> blocked_once{false}, returned{false};
  std::atomic<int> calls_after_drop{0};
  std::atomic<bool> dropped{false};
  auto owner = std::make_unique<bridge::NativeSession>(handle);
  owner->set_frame_handler([&](transport::packet::SharedFramePacket) {
    if (dropped) ++calls_after_drop;
    if (blocked_once.exchange(true)) return;
    entered_promise.set_value();
    go.wait();
    returned = true;
  });
  owner->request_keyframe();
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);

  // The owner's drop (clear the callback, destroy) runs on another thread while the callback
  // holds the state queue: it must wait for the callback, and the release is its own.
  bool returned_when_dropped = false;
  auto drop = std::async(std::launch::async, [&] {
    owner.reset();
    returned_when_dropped = returned;
    dropped = true;
  });
  const auto until = std::chrono::steady_clock::now() + 200ms;
  while (std::chrono::steady_clock::now() < until) turn_main(10ms);
  EXPECT_NE(drop.wait_for(0s), std::future_status::ready);
  go_promise.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (drop.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) turn_main(10ms);
  ASSERT_EQ(drop.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(returned_when_dropped);
  EXPECT_EQ(calls_after_drop.load(), 0);
}

TEST_F(SessionTest, DestroyFromInsideTheCallbackRemovesTheListenerInline) {
  zrp_native_session* handle = create();
  ASSERT_NE(handle, nullptr);
  std::atomic<bool> destroyed{false};
  Collector collector;
  collector.hook = [&] {
    if (destroyed.exchange(true)) return;
    zrp_native_session_destroy(handle);  // on the state queue: must not wait for it
  };
  zrp_native_session_set_frame_callback(handle, &Collector::callback, &collector);
  ASSERT_TRUE(wait_for_frames(collector, 1));
  EXPECT_TRUE(destroyed);
  turn_main(100ms);
  EXPECT_EQ(collector.count(), 1u);
}

TEST_F(SessionTest, StartTimesOutWhenNoFrameIsEncoded) {
  platform::media::CompressionFaults faults;
  faults.encode_status = -12902;
  platform::media::set_compression_faults(faults);
  zrp_native_session* session = create();
  ASSERT_NE(session, nullptr);
  char* error = nullptr;
  EXPECT_FALSE(off_main([&] { return zrp_native_session_start(session, &error); }));
  CText owned(error);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned.get(), "Timed out waiting for the first encoded simulator frame.");
  // A failed start leaves the session usable: once frames encode, it starts.
  platform::media::set_compression_faults({});
  EXPECT_TRUE(off_main([&] { return zrp_native_session_start(session, nullptr); }));
  zrp_native_session_destroy(session);
}

TEST_F(SessionTest, StartTimesOutWhenTheDisplayNeverBecomesReady) {
  // No direct frames and no fallback display: the attachment succeeds without a picture.
  platform::coresim::FaultSet set;
  set.no_direct_frames = true;
  set.missing_symbols = {"$s12SimulatorKit24SimDisplayRenderableViewC7connect6screenyAA15SimDeviceScreenC_tFTj"};
  platform::coresim::ScopedFaults faults(set);
  ZRPNativeSession::Options options;
  options.ready_timeout_s = 0.3;
  auto created = off_main([&] { return ZRPNativeSession::initWithUDID(udid_, options); });
  ASSERT_TRUE(created.ok()) << created.error().description;
  EXPECT_FALSE((*created)->session()->isDisplayReady());
  auto started = off_main([&] { return (*created)->start(); });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().domain, "KelMora.NativeSession");
  EXPECT_EQ(started.error().code, 1);
  EXPECT_EQ(started.error().description, "Timed out waiting for the private simulator display to become ready.");
  (*created)->disconnect();
}

TEST_F(SessionTest, UnknownUdidFailsWithTheListErrorAndAttachesNothing) {
  char* error = nullptr;
  EXPECT_EQ(off_main([&] { return zrp_native_session_create("NO-SUCH-UDID", &error); }), nullptr);
  CText owned(error);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned.get(), "Unknown simulator NO-SUCH-UDID");
  EXPECT_EQ(count_events("service"), 0u);  // no bridge ever warmed up the device's services
}

TEST_F(SessionTest, InputGoesThroughTheSessionsOwnAttachment) {
  zrp_native_session* session = create();
  ASSERT_NE(session, nullptr);
  bridge::NativeSession owner(session);
  const std::size_t keys_before = count_events("key");
  EXPECT_TRUE(off_main([&] { return owner.send_touch("BEGAN", 0.5, 0.5); }).ok());
  EXPECT_TRUE(off_main([&] { return owner.send_touch("ended", 0.5, 0.5); }).ok());
  auto refused = off_main([&] { return owner.send_touch("pressed", 0.5, 0.5); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Unsupported touch phase `pressed`.");
  auto nul = owner.send_touch(std::string_view("beg\0an", 6), 0.5, 0.5);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), error::AppError::Kind::BadRequest);
  EXPECT_THAT(nul.error().message(), ::testing::EndsWith("position: 3"));
  EXPECT_FALSE(owner.rotate_crown(std::numeric_limits<double>::infinity()).ok());
  EXPECT_TRUE(off_main([&] { return owner.send_key(4, 0x10); }).ok());
  EXPECT_TRUE(off_main([&] { return owner.send_edge_touch("began", 7, 0.0, 0.5); }).ok());
  EXPECT_TRUE(off_main([&] { return owner.send_edge_touch("ended", 7, 0.0, 0.5); }).ok());
  EXPECT_TRUE(off_main([&] { return owner.rotate_right(); }).ok());
  EXPECT_EQ(owner.rotation_quarter_turns(), 1u);
  EXPECT_TRUE(owner.video_encoder_stats().is_object());
  EXPECT_GE(count_events("touch"), 2u);
  EXPECT_GT(count_events("key"), keys_before);
}

TEST(SessionFunctions, NullHandlesDoNothing) {
  zrp_native_session_destroy(nullptr);
  zrp_native_session_request_refresh(nullptr);
  zrp_native_session_request_keyframe(nullptr);
  zrp_native_session_set_frame_callback(nullptr, &Collector::callback, nullptr);
  EXPECT_EQ(zrp_native_session_rotation_quarter_turns(nullptr), 0u);
  CText stats(zrp_native_session_video_encoder_stats(nullptr));
  EXPECT_STREQ(stats.get(), "{}");
  char* error = nullptr;
  EXPECT_FALSE(zrp_native_session_start(nullptr, &error));
  CText owned(error);
  EXPECT_STREQ(owned.get(), "Unknown native error.");
  EXPECT_FALSE(zrp_native_session_send_touch(nullptr, "began", 0, 0, nullptr));
}

TEST(SessionPhaseWords, CapitalsAreAcceptedAndOtherWordsRefused) {
  EXPECT_EQ(*touchPhaseFromString("BEGAN"), 0u);
  EXPECT_EQ(*touchPhaseFromString("Cancelled"), 3u);
  auto refused = touchPhaseFromString("pressed");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain, "KelMora.PrivateSimulatorSession");
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().description, "Unsupported touch phase `pressed`.");
}

}  // namespace
}  // namespace kelmora::native::session
