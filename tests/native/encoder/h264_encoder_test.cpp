#include "native/encoder/h264_encoder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "encoder_harness.hpp"
#include "native/encoder/hardware_slot.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/media/compression_faults.hpp"
#include "support/scoped_settings.hpp"
#include "../../platform/media/test_pictures.hpp"
#include "text/json.hpp"

namespace kelmora::native::encoder {
namespace {

namespace media = platform::media;
using kelmora::testing::ScopedSettings;
using media::testing::test_picture;
using testing::FaultsReset;
using testing::FrameCollector;

//! Stats after every task queued so far has run (the first call waits for the queue; the
//! second also reads the waiting-frame half after it).
nlohmann::ordered_json settle(H264Encoder& encoder) {
  (void)encoder.stats_representation();
  return encoder.stats_representation();
}

class H264EncoderTest : public ::testing::Test {
 protected:
  // Each test starts with the process-wide hardware slot free: an earlier test's encoder gives
  // it back on its own queue once its last reference has gone, and an encoder made while it is
  // held starts in the other active mode.
  void SetUp() override {
    ASSERT_TRUE(AutoHardwareSlot::wait_until_free(std::chrono::seconds(30)))
        << "an earlier test's encoder still holds the hardware slot";
  }
  std::shared_ptr<H264Encoder> make(bool realtime = true, std::string mode = "auto") {
    H264Encoder::Options options;
    options.mode_word = std::move(mode);
    options.realtime_stream = realtime;
    options.clock = clock;
    return H264Encoder::create(frames.handler(), options);
  }
  ScopedSettings settings;
  FaultsReset faults;
  std::shared_ptr<media::ManualMediaClock> clock = std::make_shared<media::ManualMediaClock>(10'000'000);
  FrameCollector frames;
};

TEST_F(H264EncoderTest, FirstFrameIsAKeyFrameWithCodecAndRecordThenDeltasWithout) {
  auto encoder = make();
  encoder->encode_pixel_buffer(test_picture(640, 480, 0));
  auto out = frames.wait_for(1);
  ASSERT_EQ(out.size(), 1u);
  clock->advance(33'333);
  encoder->encode_pixel_buffer(test_picture(640, 480, 1));
  out = frames.wait_for(2);
  ASSERT_EQ(out.size(), 2u);

  EXPECT_TRUE(out[0].key_frame);
  EXPECT_EQ(out[0].pts_us, 0u);
  EXPECT_EQ(out[0].width, 640);
  EXPECT_EQ(out[0].height, 480);
  ASSERT_TRUE(out[0].codec);
  EXPECT_TRUE(std::regex_match(*out[0].codec, std::regex("avc1\\.42c0[0-9a-f]{2}"))) << *out[0].codec;
  ASSERT_TRUE(out[0].decoder_config);
  EXPECT_EQ(out[0].decoder_config->at(0), 1);
  EXPECT_EQ(out[0].decoder_config->at(4), 0xFF);

  EXPECT_FALSE(out[1].key_frame);
  EXPECT_EQ(out[1].pts_us, 33'333u);
  EXPECT_FALSE(out[1].codec);
  EXPECT_FALSE(out[1].decoder_config);

  auto stats = settle(*encoder);
  EXPECT_EQ(stats["outputFrames"], 2);
  EXPECT_EQ(stats["keyFrameOutputs"], 1);
  EXPECT_EQ(stats["selectedEncoderId"], "x264");
}

TEST_F(H264EncoderTest, ScalesToTheLongestEdgeReadAtEveryFrame) {
  auto encoder = make();
  encoder->encode_pixel_buffer(test_picture(2560, 1600));
  auto out = frames.wait_for(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].width, 1440);
  EXPECT_EQ(out[0].height, 900);

  env::set("KELMORA_REALTIME_MAX_EDGE", "500");
  clock->advance(33'333);
  encoder->encode_pixel_buffer(test_picture(2560, 1600, 1));
  out = frames.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].width, 720);
  EXPECT_EQ(out[1].height, 450);
  EXPECT_TRUE(out[1].key_frame);  // a new session starts with a key frame
  EXPECT_EQ(settle(*encoder)["lastScaleStatus"], 0);
}

TEST_F(H264EncoderTest, PresentationTimesNeverGoBackwardsAcrossARebuild) {
  auto encoder = make();
  std::vector<std::uint64_t> pts;
  auto offer = [&](std::int32_t w, std::int32_t h) {
    encoder->encode_pixel_buffer(test_picture(w, h, static_cast<int>(pts.size())));
    auto out = frames.wait_for(pts.size() + 1);
    ASSERT_EQ(out.size(), pts.size() + 1);
    pts.push_back(out.back().pts_us);
    settle(*encoder);
    clock->advance(33'333);
  };
  offer(640, 480);
  offer(640, 480);
  offer(800, 600);  // new size: the session is rebuilt and this frame starts its time line
  offer(800, 600);
  offer(800, 600);
  EXPECT_EQ(pts, (std::vector<std::uint64_t>{0, 33'333, 0, 33'333, 66'666}));
}

// Pacing at 30 frames/s (interval 33,333 µs, slot 4,166 µs), arrival times
// relative to the first frame. Timers fire at their own time; a frame that arrives at the same
// time as a timer comes first.
TEST_F(H264EncoderTest, PacingFollowsTheFrames) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> arrivals;
    std::vector<std::uint64_t> submissions;
    std::uint64_t replacements;
    //! Arrivals that offer the picture before them again, as a refresh does.
    std::vector<std::size_t> refreshes = {};
    //! Arrivals that a viewer's key-frame request comes just before.
    std::vector<std::size_t> key_requests = {};
  };
  const Case cases[] = {
      {"frames on time or late go at once; a late one starts the next interval from itself",
       {0, 33'333, 70'000, 110'000, 140'000}, {0, 33'333, 70'000, 110'000, 140'000}, 0},
      {"an early frame waits only until the interval less the slot has passed since the last submission",
       {0, 10'000, 50'000}, {0, 29'167, 58'334}, 0},
      {"after a late submission the next release counts from it, not from a fixed grid",
       {0, 120'000, 130'000}, {0, 120'000, 149'167}, 0},
      // Once the frames come faster than the pacing, the last one waits for the rest of the
      // interval and for the next frame due about then (which never comes here).
      {"the newest of the frames offered before the release replaces the waiting ones",
       {0, 5'000, 12'000, 20'000, 25'000, 28'000}, {0, 37'166}, 4},
      {"a burst of early frames: each waits for its release, the newest taking the place of a waiting one",
       {0, 10'000, 31'000, 60'000, 66'000}, {0, 29'167, 58'334, 91'667}, 1},
      // Until three gaps show the source to be faster, a frame between two slots goes at its
      // release; from then on the frame that comes on time takes the place of the one before it.
      {"a 60 Hz source: one early frame before the source is known to be faster, then the frames on time",
       {0, 16'667, 33'333, 50'000, 66'667, 83'333, 100'000, 116'667, 133'333, 150'000, 166'667, 183'333, 200'000,
        216'667, 233'333, 250'000, 266'667},
       {0, 29'167, 66'667, 100'000, 133'333, 166'667, 200'000, 233'333, 266'667}, 8},
      {"frames every 20 ms: never more than one extra, no two closer than the interval less the slot",
       {0, 20'000, 40'000, 60'000, 80'000, 100'000, 120'000, 140'000, 160'000},
       {0, 29'167, 58'334, 91'667, 125'000, 160'000}, 3},
      // A viewer's key frame, taken at once between two frames of the source, sets an offset
      // that frames at the paced rate must not keep: each waits less, then none waits.
      {"a source at the paced rate that came early draws its submissions back onto its frames",
       {0, 10'000, 43'333, 76'667, 110'000, 143'333, 176'667, 210'000, 243'333},
       {0, 29'167, 58'334, 87'501, 116'668, 145'835, 176'667, 210'000, 243'333}, 0},
      {"a source at the paced rate that was late once goes at once on its next frames",
       {0, 33'333, 72'000, 100'000, 133'333, 166'666, 200'000, 233'333},
       {0, 33'333, 72'000, 101'167, 133'333, 166'666, 200'000, 233'333}, 0},
      {"a frame that waited holds the next one back for the interval less the slot, no longer",
       {0, 20'000, 62'500, 96'000}, {0, 29'167, 62'500, 96'000}, 0},
      {"after a long gap, frames that wait stay the interval less the slot apart",
       {0, 100'000, 127'000, 158'334}, {0, 100'000, 129'167, 158'334}, 0},
      // A refresh of the frame that waits, not yet submitted, leaves its offer time and its wait.
      {"a refresh of a frame that waits leaves its wait for the source's next frame alone",
       {0, 16'667, 33'333, 50'000, 55'000, 66'667, 83'333, 100'000}, {0, 29'167, 66'667, 100'000}, 4, {4}},
      {"a refresh of the last picture yields the slot to a new frame that comes in it", {0, 10'000, 34'000},
       {0, 34'000}, 1, {1}},
      {"a refresh that comes in the slot waits for its end", {0, 31'000, 36'000}, {0, 36'000}, 1, {1}},
      {"with no new frame a refresh goes at the end of the slot", {0, 10'000}, {0, 37'499}, 0, {1}},
      // Viewers joining between two frames ask for key frames with a refresh of the picture; while
      // the source's frames come, the next of them is the key frame, and none is held back.
      {"key-frame requests while the frames come make the next frame the key frame",
       {0, 10'000, 20'000, 33'333, 66'667, 100'000, 133'333, 166'667, 200'000, 233'333},
       {0, 33'333, 66'667, 100'000, 133'333, 166'667, 200'000, 233'333}, 2, {1, 2}, {1, 2}},
      {"a key-frame request on a still picture takes the picture again at once", {0, 50'000}, {0, 50'000}, 0, {1},
       {1}},
      // A source slower than the pacing: its next frame comes after the slot, so waiting for it
      // would only delay the key frame and then hold that next frame back.
      {"a key-frame request between the frames of a slower source takes the picture again at once",
       {0, 50'000, 100'000, 150'000, 160'000, 200'000, 250'000}, {0, 50'000, 100'000, 150'000, 160'000, 200'000, 250'000},
       0, {4}, {4}},
      {"a key-frame request just before the source stops goes at the end of the slot", {0, 33'333, 40'000},
       {0, 33'333, 70'832}, 0, {2}, {2}},
      // The refresh waited for its slot: the step counts from when it went, as for any frame pacing
      // held, so frames that come a little faster than the pacing keep one interval apart then.
      {"a refresh that waited for its slot moves the step from when it went",
       {0, 10'000, 40'000, 70'000, 100'000, 130'000, 160'000, 190'000, 220'000, 250'000, 280'000},
       {0, 37'499, 66'666, 95'833, 125'000, 154'167, 183'334, 212'501, 241'668, 274'996, 308'329}, 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameCollector collected;
    H264Encoder::Options options;
    options.mode_word = "auto";
    options.realtime_stream = true;
    options.clock = clock;
    auto encoder = H264Encoder::create(collected.handler(), options);
    const std::uint64_t t0 = clock->now_us();
    // Every submitted frame comes out before the clock moves on, so the in-flight limit never
    // holds one back.
    auto settle_outputs = [&] {
      const auto submitted = settle(*encoder)["submittedFrames"].get<std::size_t>();
      collected.wait_for(submitted);
      settle(*encoder);
    };
    auto run_timers_until = [&](std::uint64_t until) {
      while (clock->pending_timers() > 0 && clock->next_timer_due_us() < until) {
        clock->set_now(clock->next_timer_due_us());
        settle_outputs();
      }
    };
    std::shared_ptr<media::PixelBuffer> picture;
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      run_timers_until(t0 + c.arrivals[i]);
      clock->set_now(t0 + c.arrivals[i]);
      if (std::find(c.refreshes.begin(), c.refreshes.end(), i) == c.refreshes.end())
        picture = test_picture(320, 240, static_cast<int>(i));
      if (std::find(c.key_requests.begin(), c.key_requests.end(), i) != c.key_requests.end()) {
        encoder->request_key_frame();
        settle(*encoder);
      }
      encoder->encode_pixel_buffer(picture);
      settle_outputs();
    }
    run_timers_until(t0 + 10'000'000);
    auto out = collected.wait_for(c.submissions.size());
    std::vector<std::uint64_t> pts;
    for (const auto& frame : out) pts.push_back(frame.pts_us);
    EXPECT_EQ(pts, c.submissions);
    // A key-frame request is met by the first frame that goes from then on.
    for (std::size_t k : c.key_requests) {
      auto met = std::find_if(out.begin(), out.end(), [&](const auto& frame) { return frame.pts_us >= c.arrivals[k]; });
      ASSERT_NE(met, out.end());
      EXPECT_TRUE(met->key_frame) << "the frame at " << met->pts_us;
    }
    auto stats = settle(*encoder);
    EXPECT_EQ(stats["submittedFrames"], c.submissions.size());
    EXPECT_EQ(stats["pendingReplacements"], c.replacements);
    EXPECT_EQ(stats["pendingFrame"], false);
    // No more frames than intervals over any stretch (one more at most), and no two frames
    // closer than the interval less the slot's half; key frames a viewer asked for aside.
    std::erase_if(pts, [&](std::uint64_t at) {
      return std::any_of(c.key_requests.begin(), c.key_requests.end(), [&](std::size_t k) { return c.arrivals[k] == at; });
    });
    for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_GE(pts[i] - pts[i - 1], 33'333u - 4'166u);
    for (std::size_t i = 0; i < pts.size(); ++i)
      for (std::size_t j = i + 1; j < pts.size(); ++j)
        EXPECT_LE(j - i, (pts[j] - pts[i]) / 33'333 + 1) << "frames " << i << " to " << j;
    encoder->invalidate();
    clock->advance(1'000'000);  // the next case starts with a fresh encoder far from these times
  }
}

TEST_F(H264EncoderTest, AKeyFrameRequestLetsTheNextFrameThroughAtOnce) {
  auto encoder = make();
  encoder->encode_pixel_buffer(test_picture(320, 240, 0));
  ASSERT_EQ(frames.wait_for(1).size(), 1u);
  settle(*encoder);  // the first frame's completion has run
  clock->advance(5'000);
  encoder->request_key_frame();
  encoder->encode_pixel_buffer(test_picture(320, 240, 1));
  auto out = frames.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].key_frame);
  EXPECT_EQ(out[1].pts_us, 5'000u);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(H264EncoderTest, AKeyFrameRequestReleasesAFrameThatWaitsForItsSlot) {
  auto encoder = make();
  encoder->encode_pixel_buffer(test_picture(320, 240, 0));
  ASSERT_EQ(frames.wait_for(1).size(), 1u);
  settle(*encoder);
  clock->advance(10'000);
  encoder->encode_pixel_buffer(test_picture(320, 240, 1));
  EXPECT_EQ(settle(*encoder)["hardwarePacedFrames"], 1) << "the frame waits for its slot";
  encoder->request_key_frame();  // a viewer that joins now gets its key frame without the wait
  auto out = frames.wait_for(2, std::chrono::seconds(2));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].key_frame);
  EXPECT_EQ(out[1].pts_us, 10'000u);
  auto stats = settle(*encoder);
  EXPECT_EQ(stats["pendingFrame"], false);
  EXPECT_EQ(stats["drainScheduled"], false);
  clock->advance(40'000);  // the cancelled timer drains nothing
  EXPECT_EQ(settle(*encoder)["submittedFrames"], 2);
}

// The output handler of the first frame is held while a key frame is asked for and a picture
// comes after its release: the drain that follows that output on the queue, before the queued
// request, must already make the picture the key frame.
TEST_F(H264EncoderTest, AKeyFrameRequestReachesAFrameThatADrainAlreadyUnderWayTakes) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_seen = false, resume = false;
  std::vector<bool> keys;
  H264Encoder::Options options;
  options.mode_word = "auto";
  options.realtime_stream = true;
  options.clock = clock;
  auto encoder = H264Encoder::create(
      [&](const EncodedFrame& frame) {
        std::unique_lock lock(mutex);
        keys.push_back(frame.key_frame);
        if (keys.size() == 1) {
          first_seen = true;
          changed.notify_all();
          changed.wait(lock, [&] { return resume; });
        }
        changed.notify_all();
      },
      options);
  encoder->encode_pixel_buffer(test_picture(320, 240, 0));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return first_seen; }));
  }
  encoder->request_key_frame();
  encoder->encode_pixel_buffer(test_picture(320, 240, 1));
  clock->advance(40'000);
  {
    std::unique_lock lock(mutex);
    resume = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return keys.size() >= 2; }));
    EXPECT_EQ(keys, (std::vector<bool>{true, true}));
  }
  encoder->invalidate();
}

// Each encode takes longer than the frame interval and a new frame arrives during it, so the
// drain always has a frame due; a key-frame request made during the third encode still reaches
// one of the frames that follow instead of waiting for the source to pause.
TEST_F(H264EncoderTest, WorkQueuedBehindAStreamOfFramesRunsBetweenThem) {
  constexpr int kFrames = 24;
  std::shared_ptr<H264Encoder> encoder;
  int encodes = 0;
  media::CompressionFaults f;
  f.encode_gate = [&] {
    ++encodes;
    clock->advance(20'000);
    if (encodes == 3) encoder->request_key_frame();
    if (encodes < kFrames) encoder->encode_pixel_buffer(test_picture(320, 240, encodes));
  };
  media::set_compression_faults(f);
  encoder = make(/*realtime=*/false);
  encoder->encode_pixel_buffer(test_picture(320, 240, 0));
  auto out = frames.wait_for(kFrames);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(out[0].key_frame);
  EXPECT_TRUE(std::any_of(out.begin() + 3, out.end(), [](const auto& frame) { return frame.key_frame; }))
      << "the key-frame request waited for the last frame";
}

//! Holds every encode until `open`.
struct EncodeGate {
  std::mutex gate;
  std::unique_lock<std::mutex> hold{gate};
  EncodeGate() {
    media::CompressionFaults f;
    f.encode_gate = [this] { std::lock_guard pass(gate); };
    media::set_compression_faults(f);
  }
  void open() { hold.unlock(); }
};

TEST_F(H264EncoderTest, AtMostThreeFramesInFlightInRealtimeMode) {
  EncodeGate gate;

  auto encoder = make();
  for (int i = 0; i < 4; ++i) {
    encoder->encode_pixel_buffer(test_picture(320, 240, i));
    settle(*encoder);
    clock->advance(33'333);
  }
  auto stats = settle(*encoder);
  EXPECT_EQ(stats["submittedFrames"], 3);
  EXPECT_EQ(stats["inFlightFrames"], 3);
  EXPECT_EQ(stats["pendingFrame"], true);
  EXPECT_EQ(stats["drainScheduled"], false);

  gate.open();  // outputs come back, each completion drains again
  ASSERT_EQ(frames.wait_for(4).size(), 4u);
  settle(*encoder);
  stats = settle(*encoder);
  EXPECT_EQ(stats["submittedFrames"], 4);
  EXPECT_EQ(stats["maxInFlightFrames"], 3);
  EXPECT_EQ(stats["inFlightFrames"], 0);
}

// A picture held by the in-flight limit when the session is rebuilt gets no drain from the lost
// outputs; the refresh that offers it again must still send it.
TEST_F(H264EncoderTest, ARefreshSendsAPictureHeldWhenTheSessionWasRebuilt) {
  EncodeGate gate;

  auto encoder = make();
  for (int i = 0; i < 3; ++i) {
    encoder->encode_pixel_buffer(test_picture(320, 240, i));
    settle(*encoder);
    clock->advance(33'333);
  }
  auto held = test_picture(320, 240, 3);
  encoder->encode_pixel_buffer(held);
  auto stats = settle(*encoder);
  ASSERT_EQ(stats["pendingFrame"], true);
  ASSERT_EQ(stats["drainScheduled"], false);

  encoder->reconfigure_for_stream_quality_change();
  gate.open();  // the rebuild waits for the encode under way; the outputs of the old session go unused
  settle(*encoder);
  clock->advance(33'333);
  encoder->encode_pixel_buffer(held);
  settle(*encoder);
  stats = settle(*encoder);
  EXPECT_EQ(stats["pendingFrame"], false);
  auto out = frames.wait_for(1);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().key_frame);
  encoder->invalidate();
}

// Frames held back by the in-flight limit, not by pacing, go when a slot frees; counting each
// from its offer must still let no more frames through than intervals fit (one more at most).
TEST_F(H264EncoderTest, FramesHeldByTheInFlightLimitStayWithinTheRate) {
  std::mutex gate;
  std::condition_variable gate_changed;
  std::size_t allowed = 0, passed = 0;
  media::CompressionFaults f;
  f.encode_gate = [&] {
    std::unique_lock lock(gate);
    gate_changed.wait(lock, [&] { return passed < allowed; });
    ++passed;
  };
  media::set_compression_faults(f);
  auto encoder = make();
  auto complete_one = [&] {
    {
      std::lock_guard lock(gate);
      ++allowed;
    }
    gate_changed.notify_all();
    frames.wait_for(allowed);
    settle(*encoder);
  };
  auto offer = [&](int i) {
    encoder->encode_pixel_buffer(test_picture(320, 240, i));
    settle(*encoder);
  };
  // Three frames a full interval apart fill the in-flight limit.
  const std::uint64_t t0 = clock->now_us();
  for (int i = 0; i < 3; ++i) {
    clock->set_now(t0 + static_cast<std::uint64_t>(i) * 33'333);
    offer(i);
  }
  // Each next frame comes just after a submission and goes when a slot frees, the first one late.
  std::uint64_t free_at = t0 + 66'666 + 40'000;
  for (int i = 3; i < 13; ++i) {
    offer(i);
    const auto submitted = settle(*encoder)["submittedFrames"].get<std::uint64_t>();
    clock->set_now(free_at);
    complete_one();
    while (settle(*encoder)["submittedFrames"].get<std::uint64_t>() == submitted) {
      ASSERT_GT(clock->pending_timers(), 0u) << "frame " << i << " waits for nothing";
      clock->set_now(clock->next_timer_due_us());
      settle(*encoder);
    }
    free_at = clock->now_us() + 29'167;
  }
  {
    std::lock_guard lock(gate);
    allowed = 1000;
  }
  gate_changed.notify_all();
  auto out = frames.wait_for(13);
  ASSERT_EQ(out.size(), 13u);
  std::vector<std::uint64_t> pts;
  for (const auto& frame : out) pts.push_back(frame.pts_us);
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t j = i + 1; j < pts.size(); ++j)
      EXPECT_LE(j - i, (pts[j] - pts[i]) / 33'333 + 1) << "frames " << i << " to " << j << " at " << pts[i] << ", " << pts[j];
  encoder->invalidate();
}

TEST_F(H264EncoderTest, OverloadFromLatencyAgainstTheBudget) {
  media::CompressionFaults f;
  f.added_latency_us = 135'000;  // the manual clock moves by this much during each encode
  media::set_compression_faults(f);
  auto encoder = make();
  for (int i = 0; i < 4; ++i) {
    encoder->encode_pixel_buffer(test_picture(320, 240, i));
    ASSERT_EQ(frames.wait_for(i + 1).size(), static_cast<std::size_t>(i + 1));
    auto stats = settle(*encoder);
    EXPECT_EQ(stats["latestEncodeLatencyUs"], 135'000);
    EXPECT_EQ(stats["overloaded"], i >= 2) << i;
    EXPECT_EQ(stats["overloadEvents"], i >= 2 ? 1 : 0) << i;
  }
  auto stats = settle(*encoder);
  EXPECT_EQ(stats["encoderBudgetUs"], 133'332);
  EXPECT_EQ(stats["overloadState"], "overloaded");
  EXPECT_EQ(stats["overloadReason"], "consecutive-frames-over-budget");
  EXPECT_NEAR(stats["averageEncoderLoadPercent"].get<double>(), 101.25, 0.01);
}

TEST_F(H264EncoderTest, LocalModeBudgetIsOneInterval) {
  media::CompressionFaults f;
  f.added_latency_us = 8'400;
  media::set_compression_faults(f);
  auto encoder = make(/*realtime=*/false);
  encoder->encode_pixel_buffer(test_picture(320, 240));
  ASSERT_EQ(frames.wait_for(1).size(), 1u);
  settle(*encoder);
  auto stats = settle(*encoder);
  EXPECT_EQ(stats["encoderBudgetUs"], 8'333);
  EXPECT_EQ(stats["overBudgetFrames"], 1);
  EXPECT_EQ(stats["realtimeStreamMode"], false);
  EXPECT_EQ(stats["softwareFrameIntervalUs"], 16'667);
}

TEST_F(H264EncoderTest, TwoAutoEncodersShareOneHardwareSlot) {
  ASSERT_FALSE(AutoHardwareSlot::in_use());
  FrameCollector second_frames;
  auto first = make();
  H264Encoder::Options options;
  options.mode_word = "auto";
  options.realtime_stream = true;
  options.clock = clock;
  auto second = H264Encoder::create(second_frames.handler(), options);

  first->encode_pixel_buffer(test_picture(320, 240));
  ASSERT_EQ(frames.wait_for(1).size(), 1u);
  second->encode_pixel_buffer(test_picture(320, 240));
  ASSERT_EQ(second_frames.wait_for(1).size(), 1u);
  auto a = settle(*first);
  auto b = settle(*second);
  EXPECT_EQ(a["activeEncoderMode"], "auto");
  EXPECT_EQ(a["autoHardwareSlot"], true);
  EXPECT_EQ(a["encoderId"], "automatic");
  EXPECT_EQ(b["activeEncoderMode"], "hardware");
  EXPECT_EQ(b["autoHardwareSlot"], false);
  EXPECT_EQ(b["encoderId"], "com.apple.videotoolbox.videoencoder.ave.avc");

  first->set_client_foreground(false);
  settle(*first);
  clock->advance(33'333);
  second->encode_pixel_buffer(test_picture(320, 240, 1));
  auto out = second_frames.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].key_frame);  // the switch rebuilt the session
  b = settle(*second);
  EXPECT_EQ(b["activeEncoderMode"], "auto");
  EXPECT_EQ(b["autoHardwareSlot"], true);
  second->invalidate();
  EXPECT_FALSE(AutoHardwareSlot::in_use());
}

TEST_F(H264EncoderTest, ConfiguredHardwareNeverTakesTheSlot) {
  auto encoder = make(true, "SOFTWARE");
  encoder->encode_pixel_buffer(test_picture(320, 240));
  ASSERT_EQ(frames.wait_for(1).size(), 1u);
  settle(*encoder);
  auto stats = settle(*encoder);
  EXPECT_EQ(stats["encoderMode"], "hardware");
  EXPECT_EQ(stats["activeEncoderMode"], "hardware");
  EXPECT_EQ(stats["autoHardwareSlot"], false);
  EXPECT_FALSE(AutoHardwareSlot::in_use());
}

TEST_F(H264EncoderTest, BackgroundTakesNoInputAndForegroundStartsWithAKeyFrame) {
  auto encoder = make();
  encoder->encode_pixel_buffer(test_picture(320, 240, 0));
  ASSERT_EQ(frames.wait_for(1).size(), 1u);
  settle(*encoder);
  clock->advance(10'000);
  encoder->encode_pixel_buffer(test_picture(320, 240, 1));  // waits for pacing
  encoder->set_client_foreground(false);
  auto stats = settle(*encoder);
  EXPECT_EQ(stats["pendingFrame"], false);
  EXPECT_EQ(stats["clientForeground"], false);
  encoder->encode_pixel_buffer(test_picture(320, 240, 2));
  EXPECT_EQ(settle(*encoder)["inputFrames"], 2);  // not counted in the background

  encoder->set_client_foreground(true);
  settle(*encoder);
  clock->advance(1'000);
  encoder->encode_pixel_buffer(test_picture(320, 240, 3));
  auto out = frames.wait_for(2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].key_frame);
  EXPECT_EQ(settle(*encoder)["submittedFrames"], 2) << kelmora::json::dump(settle(*encoder));
}

// The manual clock that also keeps the queue its timers go to, so that a test can hold the
// encoder's queue with a task of its own.
class QueueKeepingClock final : public media::MediaClock {
 public:
  explicit QueueKeepingClock(std::shared_ptr<media::ManualMediaClock> inner) : inner_(std::move(inner)) {}
  std::uint64_t now_us() const override { return inner_->now_us(); }
  void after(const std::shared_ptr<platform::dispatch::SerialQueue>& queue, std::uint64_t delay_us, Task task) override {
    {
      std::lock_guard lock(mutex_);
      queue_ = queue;
    }
    inner_->after(queue, delay_us, std::move(task));
  }
  void sleep_us(std::uint64_t us) override { inner_->sleep_us(us); }
  std::shared_ptr<platform::dispatch::SerialQueue> queue() {
    std::lock_guard lock(mutex_);
    return queue_.lock();
  }

 private:
  std::shared_ptr<media::ManualMediaClock> inner_;
  std::mutex mutex_;
  std::weak_ptr<platform::dispatch::SerialQueue> queue_;
};

//! A realtime encoder on a clock that keeps the encoder's queue: its first picture encoded into
//! `out`, its second waiting for its slot on a timer (so that the queue is known).
auto keeping_its_queue(const std::shared_ptr<media::ManualMediaClock>& clock, FrameCollector& out) {
  auto keeping = std::make_shared<QueueKeepingClock>(clock);
  H264Encoder::Options options;
  options.mode_word = "auto";
  options.realtime_stream = true;
  options.clock = keeping;
  auto encoder = H264Encoder::create(out.handler(), options);
  encoder->encode_pixel_buffer(test_picture(320, 240, 0));
  EXPECT_EQ(out.wait_for(1).size(), 1u);
  settle(*encoder);
  clock->advance(1'000);
  encoder->encode_pixel_buffer(test_picture(320, 240, 1));
  settle(*encoder);
  return std::make_pair(std::move(encoder), keeping->queue());
}

// A picture offered right after the switch to the foreground is taken, however late the
// encoder's queue runs the switch: coming back from the background, the session offers the
// current picture once, and a still screen offers no other.
TEST_F(H264EncoderTest, APictureOfferedRightAfterTheForegroundReturnsIsEncoded) {
  struct Case {
    const char* name;
    bool from_background;
    std::string steps;  // while the queue is held: F foreground, B background, P a picture
  } cases[] = {{"back from the background", true, "FP"}, {"out and back in", false, "BFP"},
               {"back twice, a picture after each switch", true, "FPFP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameCollector out;
    auto [encoder, queue] = keeping_its_queue(clock, out);
    ASSERT_TRUE(queue);
    if (c.from_background) {
      encoder->set_client_foreground(false);
      settle(*encoder);
    }

    std::promise<void> release;
    auto held = release.get_future().share();
    queue->async([held] { held.wait(); });
    clock->advance(1'000);
    int picture = 2;
    for (char step : c.steps) {
      if (step == 'P') encoder->encode_pixel_buffer(test_picture(320, 240, picture++));
      else encoder->set_client_foreground(step == 'F');
    }
    release.set_value();
    settle(*encoder);
    clock->advance(50'000);  // past the slot of a picture that waits for one

    auto frames = out.wait_for(2, std::chrono::seconds(5));
    ASSERT_EQ(frames.size(), 2u) << kelmora::json::dump(settle(*encoder));
    EXPECT_TRUE(frames[1].key_frame);
    EXPECT_EQ(settle(*encoder)["clientForeground"], true);
  }
}

// A picture submitted just before a switch to the background is lost with the session the switch
// tears down; a switch back that was already queued then encodes it again. The session's refresh
// offers that same picture while the drain that submits it is on its way, so it gets no other.
TEST_F(H264EncoderTest, APictureLostWithTheSessionOfASwitchOutAndBackIsEncodedAgain) {
  FrameCollector out;
  auto [encoder, queue] = keeping_its_queue(clock, out);
  ASSERT_TRUE(queue);
  clock->advance(100'000);
  settle(*encoder);
  ASSERT_EQ(out.wait_for(2).size(), 2u);

  std::promise<void> release;
  auto held = release.get_future().share();
  queue->async([held] { held.wait(); });
  clock->advance(100'000);
  auto picture = test_picture(320, 240, 2);
  encoder->encode_pixel_buffer(picture);  // its drain submits it before the switches run
  encoder->set_client_foreground(false);
  encoder->set_client_foreground(true);
  encoder->request_key_frame();
  encoder->encode_pixel_buffer(picture);  // the refresh: a drain for it is on its way
  release.set_value();
  settle(*encoder);
  clock->advance(50'000);
  settle(*encoder);

  auto frames = out.wait_for(3, std::chrono::seconds(5));
  ASSERT_EQ(frames.size(), 3u) << kelmora::json::dump(settle(*encoder));
  EXPECT_TRUE(frames[2].key_frame);
}

TEST_F(H264EncoderTest, FailuresShowInTheStatusesAndForceAKeyFrame) {
  media::CompressionFaults f;
  f.create_status = -12911;
  media::set_compression_faults(f);
  auto encoder = make();
  encoder->encode_pixel_buffer(test_picture(320, 240));
  auto stats = settle(*encoder);
  EXPECT_EQ(stats["lastSessionStatus"], -12911);
  EXPECT_EQ(stats["encodeFailures"], 1);
  EXPECT_EQ(stats["submittedFrames"], 0);

  f = {};
  f.encode_status = -12902;
  media::set_compression_faults(f);
  clock->advance(40'000);
  encoder->encode_pixel_buffer(test_picture(320, 240));
  stats = settle(*encoder);
  EXPECT_EQ(stats["lastSessionStatus"], 0);
  EXPECT_EQ(stats["lastEncodeStatus"], -12902);
  EXPECT_EQ(stats["encodeFailures"], 2);

  media::set_compression_faults({});
  clock->advance(40'000);
  encoder->encode_pixel_buffer(test_picture(320, 240));
  auto out = frames.wait_for(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].key_frame);
  EXPECT_EQ(settle(*encoder)["lastEncodeStatus"], 0);
}

TEST_F(H264EncoderTest, StatisticsHaveTheFortyNineKeysInOrder) {
  auto encoder = make();
  auto stats = settle(*encoder);
  const std::vector<std::string> keys{
      "inputFrames", "pendingReplacements", "submittedFrames", "encodeFailures", "outputFrames", "keyFrameOutputs",
      "inFlightFrames", "pendingFrame", "drainScheduled", "maxInFlightFrames", "latestEncodeLatencyUs",
      "averageEncodeLatencyUs", "peakEncodeLatencyUs", "encoderBudgetUs", "encoderLoadPercent",
      "averageEncoderLoadPercent", "overloadState", "overloaded", "overloadReason", "overBudgetFrames",
      "consecutiveOverBudgetFrames", "consecutiveStrainedFrames", "overloadEvents", "softwareFrameIntervalUs",
      "softwareTargetFps", "softwarePacedFrames", "localStreamTargetFps", "hardwareFrameIntervalUs",
      "hardwareTargetFps", "hardwarePacedFrames", "transportCodec", "codecString", "encoderMode",
      "activeEncoderMode", "clientForeground", "autoHardwareSlot", "autoSoftwareFallbackActive",
      "autoSoftwareFallbackRemainingUs", "autoSoftwareFallbacks", "autoHardwareRetries", "lowLatencyMode",
      "realtimeStreamMode", "encoderId", "selectedEncoderId", "hardwareAccelerated", "lastSessionStatus",
      "lastPrepareStatus", "lastScaleStatus", "lastEncodeStatus"};
  ASSERT_EQ(keys.size(), 49u);
  std::vector<std::string> actual;
  for (const auto& item : stats.items()) actual.push_back(item.key());
  EXPECT_EQ(actual, keys);
  EXPECT_EQ(stats["overloadState"], "nominal");
  EXPECT_EQ(stats["overloadReason"], "within-budget");
  EXPECT_TRUE(stats["selectedEncoderId"].is_null());
  EXPECT_TRUE(stats["codecString"].is_null());
  EXPECT_EQ(stats["transportCodec"], "h264");
  EXPECT_EQ(stats["hardwareFrameIntervalUs"], 33'333);
  EXPECT_NEAR(stats["hardwareTargetFps"].get<double>(), 30.0003, 0.001);
  EXPECT_EQ(stats["localStreamTargetFps"], 120);
  EXPECT_TRUE(stats["averageEncodeLatencyUs"].is_number_float());
  EXPECT_TRUE(stats["inputFrames"].is_number_unsigned());
  EXPECT_TRUE(stats["lastEncodeStatus"].is_number_integer());
}

}  // namespace
}  // namespace kelmora::native::encoder
