// The raw-frame encoder through its C functions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/encoder/raw_frame_encoder.hpp"
#include "platform/media/media_clock.hpp"
#include "support/scoped_settings.hpp"
#include "zrp_native.h"

namespace kelmora::native::encoder {
namespace {

using kelmora::testing::ScopedSettings;

// Keeps what a test reads after the callback has returned: the codec text is copied, and the byte
// ranges are kept as lengths because the callback gives the bytes back.
struct Received {
  std::uint64_t sequence;
  bool key;
  std::int32_t width, height;
  std::string codec;
  std::size_t config_bytes, sample_bytes;
  std::thread::id thread;
};

// Collects frames from the encoder's thread for the test's thread, so `frames` is touched under
// `mutex`. The encoder holds a plain pointer to the sink, which therefore has to be declared
// before the encoder and outlive it.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> frames;

  static void callback(const zrp_native_frame* frame, void* user) {
    auto* self = static_cast<Sink*>(user);
    // Delta frames may come without a codec, and building a std::string from a null pointer is
    // undefined, so null becomes the empty text.
    Received r{frame->sequence,
               frame->is_keyframe,
               frame->width,
               frame->height,
               frame->codec ? frame->codec : "",
               frame->decoder_config.length,
               frame->sample.length,
               std::this_thread::get_id()};
    // The receiver owes one release for each range. Both lengths are already in `r`, so the bytes
    // can go before the lock is taken.
    zrp_native_release_shared_bytes(frame->decoder_config);
    zrp_native_release_shared_bytes(frame->sample);
    std::lock_guard lock(self->mutex);
    self->frames.push_back(r);
    self->changed.notify_all();
  }
  // Returns a copy of the frames so far, which may hold more than `n`, or fewer once 20 seconds
  // have passed. Callers must check the size before they index it.
  std::vector<Received> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    return frames;
  }
};

struct EncoderHandle {
  zrp_native_h264_encoder* handle;
  explicit EncoderHandle(Sink& sink) {
    char* error = nullptr;
    handle = zrp_native_h264_encoder_create(&Sink::callback, &sink, &error);
    EXPECT_EQ(error, nullptr);
  }
  ~EncoderHandle() { zrp_native_h264_encoder_destroy(handle); }
};

struct EncodeResult {
  bool ok;
  std::string error;
};

EncodeResult encode(zrp_native_h264_encoder* encoder, const std::uint8_t* bytes, std::uint64_t length,
                    std::uint32_t width, std::uint32_t height) {
  char* error = nullptr;
  bool ok = zrp_native_h264_encoder_encode_bgra(encoder, bytes, length, width, height, 12345, &error);
  // The text is copied before it is freed. On success `error` is still null and the result carries
  // an empty string.
  EncodeResult result{ok, error ? error : ""};
  zrp_native_free_string(error);
  return result;
}

// One encoder serves the whole table, so the accepted row after the truncated one also shows that
// a refusal leaves the encoder usable.
TEST(RawFrameEncoder, LengthChecksComeBeforeAnyCopy) {
  ScopedSettings settings;
  Sink sink;
  EncoderHandle encoder(sink);
  // Only 64 bytes exist, so copying a frame whose claimed size had not been checked would read
  // past them.
  std::vector<std::uint8_t> bytes(64, 0x80);
  struct Case {
    const std::uint8_t* data;
    std::uint64_t length;
    std::uint32_t width, height;
    bool ok;
    std::string error;
  };
  // 4 × (2^32 − 1)² wraps to 2^64 − 2^35 + 4 in 64 bits. That is below the claimed length of 2^64
  // − 1, so comparing lengths with a wrapped product would accept the frame.
  const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
  // A 2x2 frame needs 2 × 4 × 2 = 16 bytes, so 15 is truncated; 3x1 needs 12 of its 20. A side of
  // 16385 needs 65540 bytes but gets the allocation error, not the truncation one, so the side is
  // refused before the length is compared.
  const Case cases[] = {
      {bytes.data(), 16, 2, 2, true, ""},
      {bytes.data(), 15, 2, 2, false, "BGRA frame input was truncated."},
      {bytes.data(), 20, 3, 1, true, ""},  // the last 8 bytes are ignored
      {bytes.data(), 16, 0, 2, false, "BGRA frame input was empty."},
      {bytes.data(), 16, 2, 0, false, "BGRA frame input was empty."},
      {nullptr, 16, 2, 2, false, "BGRA frame input was empty."},
      {bytes.data(), 64, 16385, 1, false, "Unable to allocate a VideoToolbox pixel buffer."},
      {bytes.data(), 64, 1, 16385, false, "Unable to allocate a VideoToolbox pixel buffer."},
      // width × 4 × height wraps to 0 in 64 bits: refused, never copied.
      {bytes.data(), 0, 0x80000000u, 0x80000000u, false, "Unable to allocate a VideoToolbox pixel buffer."},
      {bytes.data(), std::numeric_limits<std::uint64_t>::max(), huge, huge, false,
       "Unable to allocate a VideoToolbox pixel buffer."},
  };
  for (const Case& c : cases) {
    auto result = encode(encoder.handle, c.data, c.length, c.width, c.height);
    EXPECT_EQ(result.ok, c.ok) << c.width << "x" << c.height << " / " << c.length;
    EXPECT_EQ(result.error, c.error) << c.width << "x" << c.height << " / " << c.length;
  }
}

TEST(RawFrameEncoder, NullHandlesDoNothingHarmful) {
  std::uint8_t bytes[16] = {};
  // Without an encoder the call still reports failure and supplies an error text, which the helper
  // frees as usual.
  auto result = encode(nullptr, bytes, 16, 2, 2);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Unknown native error.");
  zrp_native_h264_encoder_request_keyframe(nullptr);
  zrp_native_h264_encoder_destroy(nullptr);
}

TEST(RawFrameEncoder, FramesAreNumberedFromOneOnTheEncodersQueueAndScaled) {
  ScopedSettings settings;
  Sink sink;
  std::vector<std::uint8_t> picture(2560u * 1600u * 4u);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7);
  // Pacing follows this clock, which moves only when the test advances it, so a waiting picture
  // cannot slip out between two checks.
  auto clock = std::make_shared<platform::media::ManualMediaClock>();
  // `new` already gives the creator's reference; adopt takes it over without adding another, so
  // the Ref's end destroys the encoder.
  auto encoder = Ref<RawFrameEncoder>::adopt(new RawFrameEncoder(&Sink::callback, &sink, std::nullopt, clock));
  // Several pictures at once: later ones replace a waiting one; the numbering stays dense.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(encoder->encode_bgra(picture.data(), picture.size(), 2560, 1600).ok());
  auto frames = sink.wait_for(1);
  // Exactly one frame is expected although four pictures went in, because the stopped clock never
  // reaches the next slot.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].sequence, 1u);
  EXPECT_TRUE(frames[0].key);
  // Both sides shrink by the same factor: 2560 × 0.5625 = 1440 and 1600 × 0.5625 = 900.
  EXPECT_EQ(frames[0].width, 1440);
  EXPECT_EQ(frames[0].height, 900);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(frames[0].codec.rfind("avc1.42", 0), 0u) << frames[0].codec;
  EXPECT_GT(frames[0].config_bytes, 11u);
  EXPECT_GT(frames[0].sample_bytes, 0u);
  EXPECT_NE(frames[0].thread, std::this_thread::get_id());

  // A picture of the batch that still waits for its slot goes at the request, as the key frame;
  // the next picture then waits for its own slot.
  encoder->request_key_frame();
  ASSERT_TRUE(encoder->encode_bgra(picture.data(), picture.size(), 2560, 1600).ok());
  clock->advance(33'333 + 4'166);  // a paced picture goes at the end of its slot
  frames = sink.wait_for(2);
  // The request and the clock step can each let a picture go, so a third frame may already be
  // here; the checks below hold for two or more.
  ASSERT_GE(frames.size(), 2u);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence, i + 1);
  EXPECT_TRUE(frames[1].key);
  EXPECT_EQ(frames[1].codec, frames[0].codec);

  // After invalidation no frame reaches the callback, even for a picture still waiting.
  ASSERT_TRUE(encoder->encode_bgra(picture.data(), picture.size(), 2560, 1600).ok());
  encoder->invalidate();
  std::lock_guard lock(sink.mutex);
  const std::size_t after = sink.frames.size();
  clock->advance(100'000);
  EXPECT_EQ(sink.frames.size(), after);
}

TEST(RawFrameEncoder, ModeWordComesFromTheAndroidSettingFirst) {
  struct Case {
    env::Snapshot settings;
    std::string word;
    std::string mode;
  };
  // An empty setting counts as absent, so the second row falls through to KELMORA_VIDEO_CODEC, and
  // with nothing set the word is "auto". The word and the reported mode can differ: "software" is
  // kept as the word while the stats say "hardware".
  const Case cases[] = {
      {{{"KELMORA_ANDROID_VIDEO_CODEC", "hardware"}, {"KELMORA_VIDEO_CODEC", "auto"}}, "hardware", "hardware"},
      {{{"KELMORA_ANDROID_VIDEO_CODEC", ""}, {"KELMORA_VIDEO_CODEC", "software"}}, "software", "hardware"},
      {{{"KELMORA_VIDEO_CODEC", ""}}, "auto", "auto"},
      {{}, "auto", "auto"},
  };
  for (const Case& c : cases) {
    // The settings must be in place before the encoder is constructed, and they last until the end
    // of this pass.
    ScopedSettings settings(c.settings);
    auto encoder = Ref<RawFrameEncoder>::adopt(new RawFrameEncoder(nullptr, nullptr, std::nullopt));
    EXPECT_EQ(encoder->mode_word(), c.word);
    auto stats = encoder->stats();
    EXPECT_EQ(stats["encoderMode"], c.mode);
    EXPECT_EQ(stats["realtimeStreamMode"], true);
    encoder->invalidate();
  }
  // A word given to the constructor wins even over the Android setting.
  ScopedSettings settings(env::Snapshot{{"KELMORA_ANDROID_VIDEO_CODEC", "hardware"}});
  auto given = Ref<RawFrameEncoder>::adopt(new RawFrameEncoder(nullptr, nullptr, std::string("auto")));
  EXPECT_EQ(given->mode_word(), "auto");
}

}  // namespace
}  // namespace kelmora::native::encoder
