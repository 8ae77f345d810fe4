// The Android video source: its quality and poll-rate rules, the packets its encoder callback
// makes, and its life: the real native encoder fed by a frame seam, and the drop.
#include "transport/webrtc/android_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "native/records/shared_bytes.hpp"
#include "native/runtime/ref_counted.hpp"
#include "transport/webrtc/h264_sample.hpp"
#include "support/eventually.hpp"

namespace kelmora::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using android::AndroidSharedVideoFrame;
using android::AndroidSharedVideoFrameRequest;
using api::routes::StreamQualityPayload;

// A byte owner that counts its destruction, so a test sees each lent buffer released.
class CountingOwner final : public native::RefCounted {
 public:
  CountingOwner(std::vector<std::uint8_t> bytes, std::atomic<int>* destroyed)
      : bytes(std::move(bytes)), destroyed_(destroyed) {}
  ~CountingOwner() override { ++*destroyed_; }
  const std::vector<std::uint8_t> bytes;

 private:
  std::atomic<int>* destroyed_;
};

// One encoded record as the native layer lends it: sample and decoder configuration each
// retained once for the receiver.
struct Record {
  std::atomic<int> destroyed{0};
  native::Ref<CountingOwner> sample;
  native::Ref<CountingOwner> config;
  zrp_native_frame frame{};

  Record(std::uint64_t native_sequence, bool key, std::vector<std::uint8_t> sample_bytes = {0, 0, 0, 2, 0x65, 0x88}) {
    sample = native::make_ref<CountingOwner>(std::move(sample_bytes), &destroyed);
    config = native::make_ref<CountingOwner>(std::vector<std::uint8_t>{1, 0x42, 0xC0, 0x1F}, &destroyed);
    frame.sequence = native_sequence;
    frame.pts_us = 1'000 * native_sequence;
    frame.is_keyframe = key;
    frame.width = 640;
    frame.height = 480;
    frame.codec = "avc1.42c01f";
    frame.sample = native::capi::lend_shared_bytes(native::capi::OwnedBytes(sample->bytes, *sample));
    frame.decoder_config = native::capi::lend_shared_bytes(native::capi::OwnedBytes(config->bytes, *config));
  }
  //! Both buffers released by the receiver: only the record's own references remain.
  bool released() const { return sample->reference_count() == 1 && config->reference_count() == 1; }
};

// A source without encoder or thread, fed records by hand.
AndroidWebRtcSource bare_source(std::shared_ptr<metrics::counters::Metrics> metrics = nullptr,
                                AndroidH264Quality quality = {}) {
  return std::make_shared<AndroidWebRtcSourceInner>("android:Pixel", quality, std::move(metrics));
}

// An encoder that encodes nothing: each picture's size goes to `encoded`, each destroy to
// `destroyed` when one is given.
void stand_in_encoder(AndroidWebRtcSourceOptions& options, std::function<void(std::uint32_t, std::uint32_t)> encoded,
                      std::atomic<int>* destroyed = nullptr) {
  static int encoder;
  options.encoder.create = [](zrp_native_frame_callback, void*, char**) {
    return reinterpret_cast<zrp_native_h264_encoder*>(&encoder);
  };
  options.encoder.encode_bgra = [encoded = std::move(encoded)](zrp_native_h264_encoder*, const std::uint8_t*,
                                                               std::uint64_t, std::uint32_t width,
                                                               std::uint32_t height, std::uint64_t, char**) {
    encoded(width, height);
    return true;
  };
  options.encoder.request_keyframe = [](zrp_native_h264_encoder*) {};
  options.encoder.destroy = [destroyed](zrp_native_h264_encoder* given) {
    EXPECT_EQ(given, reinterpret_cast<zrp_native_h264_encoder*>(&encoder));
    if (destroyed) ++*destroyed;
  };
}

TEST(AndroidH264Quality, FromPayload) {
  struct Case {
    const char* name;
    std::optional<StreamQualityPayload> payload;
    AndroidH264Quality expected;
  };
  auto profile = [](const char* id) {
    StreamQualityPayload p;
    p.profile = id;
    return p;
  };
  StreamQualityPayload edge;
  edge.max_edge = 100;  // below the limits' range
  const Case cases[] = {
      {"no payload", std::nullopt, {}},
      {"full, padded", profile(" full "), {std::nullopt, 12'000'000, 4}},
      {"smooth", profile("smooth"), {std::nullopt, 4'000'000, 5}},
      {"quality", profile("quality"), {std::nullopt, 60'000'000, 10}},
      {"balanced", profile("balanced"), {1280, 6'000'000, 5}},
      {"explicit edge", edge, {320, 3'000'000, 4}},
  };
  for (const auto& c : cases) {
    auto quality = android_h264_quality_from_payload(c.payload);
    ASSERT_TRUE(quality.ok()) << c.name;
    EXPECT_EQ(*quality, c.expected) << c.name;
  }
  auto unknown = android_h264_quality_from_payload(profile("ultra"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown stream quality profile `ultra`.");
}

TEST(AndroidH264Quality, FrameRequestScalesOnlyWithAnEdge) {
  EXPECT_FALSE(AndroidH264Quality{}.frame_request().downscale);
  auto request = AndroidH264Quality{720, 1, 1}.frame_request();
  EXPECT_TRUE(request.downscale);
  EXPECT_EQ(request.longest_edge, 720u);
}

TEST(AndroidSharedVideo, PollRate) {
  const std::pair<std::optional<std::string_view>, std::uint32_t> cases[] = {
      {"30", 60}, {"500", 240}, {"fast", 120}, {std::nullopt, 120}, {"+90", 90}, {"", 120}, {" 90", 120}};
  for (const auto& [setting, fps] : cases)
    EXPECT_EQ(android_shared_video_poll_fps(setting), fps) << setting.value_or("<unset>");
}

TEST(AndroidSharedVideo, TakeNativeError) {
  auto copy = [](const char* text) {
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(out, text);
    return out;
  };
  EXPECT_EQ(take_native_error(copy("encoder gone"), "fallback").message(), "encoder gone");
  EXPECT_EQ(take_native_error(copy("bad \xff byte"), "fallback").message(), "fallback");
  auto none = take_native_error(nullptr, "fallback");
  EXPECT_EQ(none.message(), "fallback");
  EXPECT_EQ(none.kind(), error::AppError::Kind::Native);
}

TEST(AndroidSource, PacketsAreNumberedByTheSourceAndKeyFramesCached) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  auto source = bare_source(metrics);
  Record key(41, true), delta(42, false);
  source->on_encoded_frame(key.frame);
  auto first = source->latest_keyframe();
  source->on_encoded_frame(delta.frame);
  EXPECT_TRUE(key.released());
  EXPECT_TRUE(delta.released());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->codec, "avc1.42c01f");
  EXPECT_EQ(source->latest_keyframe(), first);  // a delta frame leaves the key frame in place
  EXPECT_EQ(metrics->frames_encoded.load(), 2u);
  EXPECT_EQ(metrics->keyframes_encoded.load(), 1u);

  // The second packet is 2, whatever the record said, seen by a receiver opened before it.
  auto receiver = source->subscribe();
  Record next(7, false);
  source->on_encoded_frame(next.frame);
  std::vector<std::uint64_t> sequences;
  receiver->drain({[&](packet::SharedFramePacket p) { sequences.push_back(p->sequence); }, [](std::uint64_t) {}, [] {}},
                  [] {});
  EXPECT_EQ(sequences, std::vector<std::uint64_t>{3});
}

TEST(AndroidSource, AReaderBehindByOnePacketIsToldItLagged) {
  auto source = bare_source();
  auto receiver = source->subscribe();
  Record a(1, false), b(2, false);
  source->on_encoded_frame(a.frame);
  source->on_encoded_frame(b.frame);
  std::uint64_t lagged = 0;
  std::vector<std::uint64_t> got;
  receiver->drain({[&](packet::SharedFramePacket p) { got.push_back(p->sequence); }, [&](std::uint64_t n) { lagged += n; },
                   [] {}},
                  [] {});
  EXPECT_EQ(lagged, 1u);
  EXPECT_EQ(got, std::vector<std::uint64_t>{2});
}

TEST(AndroidSource, QualityChangeForgetsTheKeyFrameOnlyWhenDifferent) {
  auto source = bare_source(nullptr, {720, 1, 1});
  Record key(1, true);
  source->on_encoded_frame(key.frame);
  ASSERT_NE(source->latest_keyframe(), nullptr);

  EXPECT_FALSE(source->update_quality({720, 1, 1}));
  EXPECT_NE(source->latest_keyframe(), nullptr);
  // Bits per pixel alone changes nothing encoded, but counts as a different quality.
  EXPECT_TRUE(source->update_quality({720, 1, 2}));
  EXPECT_EQ(source->latest_keyframe(), nullptr);
  EXPECT_EQ(source->quality(), (AndroidH264Quality{720, 1, 2}));
}

// Whoever receives a record releases its buffers, on every path.
TEST(AndroidSource, EveryCallbackPathReleasesTheBuffers) {
  auto source = bare_source();
  auto live = std::weak_ptr<AndroidWebRtcSourceInner>(source);
  std::weak_ptr<AndroidWebRtcSourceInner> gone;
  {
    auto dropped = bare_source();
    gone = dropped;
  }
  struct Case {
    const char* name;
    void* user_data;
    bool empty_sample;
  };
  const Case cases[] = {
      {"null user data", nullptr, false},
      {"source gone", &gone, false},
      {"empty sample", &live, true},
  };
  for (const auto& c : cases) {
    Record record(1, true);
    if (c.empty_sample) {
      // No bytes, but an owner retained for the receiver all the same.
      record.frame.sample.data = nullptr;
      record.frame.sample.length = 0;
    }
    android_h264_encoder_frame_callback(&record.frame, c.user_data);
    EXPECT_TRUE(record.released()) << c.name;
  }
  // The empty sample made no packet and used no sequence number.
  EXPECT_EQ(source->latest_keyframe(), nullptr);
  Record next(9, true);
  android_h264_encoder_frame_callback(&next.frame, &live);
  ASSERT_NE(source->latest_keyframe(), nullptr);
  EXPECT_EQ(source->latest_keyframe()->sequence, 1u);
}

// A BGRA picture whose colour moves with `n`, so the encoder sees change.
AndroidSharedVideoFrame picture(std::uint32_t width, std::uint32_t height, std::uint32_t n) {
  AndroidSharedVideoFrame frame;
  frame.width = width;
  frame.height = height;
  frame.frame_word = n;
  frame.pixels.resize(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
    frame.pixels[i] = static_cast<std::uint8_t>(n * 7 + i / 4 % width);
    frame.pixels[i + 1] = static_cast<std::uint8_t>(n * 3);
    frame.pixels[i + 2] = 0x80;
    frame.pixels[i + 3] = 0xff;
  }
  return frame;
}

// The shared video as the thread sees it: not published for the first opens, then a new
// picture at every poll. Records the requests; `alive` expires once no reader is held.
struct FrameSeam {
  std::atomic<int> opens{0};
  std::atomic<std::uint32_t> polls{0};
  std::mutex mutex;
  std::vector<AndroidSharedVideoFrameRequest> requests;
  std::weak_ptr<int> alive;

  AndroidFrameReaderOpener opener(int unpublished_opens) {
    return [this, unpublished_opens](const std::string&) -> error::AppResult<AndroidFrameReader> {
      if (opens++ < unpublished_opens) return error::AppError::native("shared video not published yet");
      auto token = std::make_shared<int>(0);
      alive = token;
      return AndroidFrameReader([this, token](const AndroidSharedVideoFrameRequest& request)
                                    -> error::AppResult<std::optional<AndroidSharedVideoFrame>> {
        {
          std::lock_guard lock(mutex);
          requests.push_back(request);
        }
        return std::optional(picture(160, 96, ++polls));
      });
    };
  }
};

using kelmora::testing::eventually;

TEST(AndroidSource, StreamsDecoderSyncKeyFramesFromTheSharedVideoAndStopsWhenDropped) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  FrameSeam seam;
  std::atomic<int> destroyed{0};
  AndroidWebRtcSourceOptions options;
  options.open_shared_video = seam.opener(2);
  auto native_destroy = AndroidEncoderFunctions::native().destroy;
  options.encoder.destroy = [&](zrp_native_h264_encoder* encoder) {
    native_destroy(encoder);
    ++destroyed;
  };
  auto threads = std::make_shared<runtime::ThreadSet>();
  options.threads = threads;
  StreamQualityPayload balanced;
  balanced.profile = "balanced";
  auto started = start_android_webrtc_source("android:Pixel", balanced, metrics, options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto source = std::move(started).value();
  ASSERT_TRUE(source->has_native_encoder());

  auto key = source->wait_for_keyframe(10s);
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->keyframe);
  EXPECT_TRUE(h264_frame_is_decoder_sync(*key));
  EXPECT_EQ(key->width, 160u);
  EXPECT_EQ(key->height, 96u);
  EXPECT_GE(seam.opens.load(), 3);  // retried until published
  EXPECT_GE(metrics->keyframe_requests.load(), 1u);
  {
    std::lock_guard lock(seam.mutex);
    ASSERT_FALSE(seam.requests.empty());
    EXPECT_TRUE(seam.requests.back().downscale);
    EXPECT_EQ(seam.requests.back().longest_edge, 1280u);
  }
  // A later key frame is newer than the cached one.
  auto again = source->wait_for_keyframe(10s);
  ASSERT_NE(again, nullptr);
  EXPECT_GT(again->sequence, key->sequence);

  // The last handle gone (the encoder's own thread may hold it a moment longer): the encoder is
  // destroyed once and the thread ends, so nothing polls any more.
  std::weak_ptr<AndroidWebRtcSourceInner> weak = source;
  source.reset();
  key.reset();
  again.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired() && destroyed.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return seam.alive.expired(); }));
  EXPECT_TRUE(eventually([&] { return threads->running() == 0; }));
}

// The owner's stop (the service's) ends and joins the thread while a handle is still held, and
// a new source is refused a thread.
TEST(AndroidSource, TheOwnersStopEndsTheThreadWhileTheSourceIsHeld) {
  FrameSeam seam;
  AndroidWebRtcSourceOptions options;
  options.open_shared_video = seam.opener(0);
  auto threads = std::make_shared<runtime::ThreadSet>();
  options.threads = threads;
  auto started = start_android_webrtc_source("android:Pixel", std::nullopt, nullptr, options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto source = std::move(started).value();
  ASSERT_TRUE(eventually([&] { return seam.polls.load() > 0; }));

  threads->stop_all();
  EXPECT_EQ(threads->running(), 0u);
  EXPECT_TRUE(seam.alive.expired());  // the reader went with the thread
  EXPECT_TRUE(source->has_native_encoder());  // the encoder goes with the last handle

  auto refused = start_android_webrtc_source("android:Pixel", std::nullopt, nullptr, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Unable to start the Android shared-video encoder thread: the service is stopping");
}

// The last handle dropped inside the encoder's delivery once the owner has stopped (its threads
// refuse work): the encoder is still destroyed, off the delivery's thread.
TEST(AndroidSource, ALastDropInTheCallbackAfterTheOwnersStopStillDestroysTheEncoder) {
  std::atomic<int> destroyed{0};
  AndroidWebRtcSourceOptions options;
  stand_in_encoder(options, [](std::uint32_t, std::uint32_t) {}, &destroyed);
  void* reference = nullptr;
  auto create = options.encoder.create;
  options.encoder.create = [&reference, create](zrp_native_frame_callback callback, void* user_data, char** error) {
    reference = user_data;
    return create(callback, user_data, error);
  };
  options.threads = std::make_shared<runtime::ThreadSet>();
  options.threads->stop_all();
  auto source = std::make_shared<AndroidWebRtcSourceInner>("android:Pixel", AndroidH264Quality{}, nullptr, options);
  ASSERT_TRUE(AndroidWebRtcSourceInner::create_native_encoder(source).ok());
  ASSERT_NE(reference, nullptr);

  // A viewer's wake, run by the delivery's fan-out, holds the delivery until the test's handle is gone.
  std::mutex mutex;
  std::condition_variable changed;
  bool delivering = false, dropped = false;
  auto receiver = source->subscribe();
  WebRtcFrameSink sink{[](packet::SharedFramePacket) {}, [](std::uint64_t) {}, [] {}};
  receiver->drain(sink, [&] {
    std::unique_lock lock(mutex);
    delivering = true;
    changed.notify_all();
    changed.wait(lock, [&] { return dropped; });
  });
  std::thread delivery([&] {
    Record record(1, true);
    android_h264_encoder_frame_callback(&record.frame, reference);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return delivering; });
  }
  source.reset();  // the delivery now holds the last handle
  EXPECT_EQ(destroyed.load(), 0);
  {
    std::lock_guard lock(mutex);
    dropped = true;
  }
  changed.notify_all();
  delivery.join();
  EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }));
}

// With the thread inside a read (where it holds no handle), the drop itself destroys the encoder
// before it returns; the thread ends at its next check.
TEST(AndroidSource, DroppingTheLastHandleDestroysTheEncoderAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, release = false;
  std::atomic<int> destroyed{0}, encodes{0};
  std::weak_ptr<int> alive;
  AndroidWebRtcSourceOptions options;
  options.open_shared_video = [&](const std::string&) -> error::AppResult<AndroidFrameReader> {
    auto token = std::make_shared<int>(0);
    alive = token;
    return AndroidFrameReader([&, token](const AndroidSharedVideoFrameRequest&)
                                  -> error::AppResult<std::optional<AndroidSharedVideoFrame>> {
      std::unique_lock lock(mutex);
      if (encodes.load() > 0) {
        reading = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      }
      return std::optional(picture(16, 16, 1));
    });
  };
  stand_in_encoder(options, [&](std::uint32_t, std::uint32_t) { ++encodes; }, &destroyed);
  auto started = start_android_webrtc_source("android:Pixel", std::nullopt, nullptr, options);
  ASSERT_TRUE(started.ok());
  auto source = std::move(started).value();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reading; }));
  }
  source.reset();
  EXPECT_EQ(destroyed.load(), 1);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(eventually([&] { return alive.expired(); }));
  EXPECT_EQ(encodes.load(), 1);  // the frame read during the drop was not encoded
}

// A screen that stays unchanged publishes no new frame: a key-frame request is met with the last
// picture, and after a quality change with that picture read again at the new size.
TEST(AndroidSource, AKeyFrameRequestOnAnUnchangedScreenEncodesTheLastPicture) {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> encoded;  // picture sizes, in order
  std::atomic<int> opens{0};
  AndroidWebRtcSourceOptions options;
  std::atomic<int> reads{0};
  options.open_shared_video = [&](const std::string&) -> error::AppResult<AndroidFrameReader> {
    ++opens;
    // One picture per mapping, at the requested edge (a stand-in for the reader's scaling).
    return AndroidFrameReader([&reads, delivered = false](const AndroidSharedVideoFrameRequest& request) mutable
                              -> error::AppResult<std::optional<AndroidSharedVideoFrame>> {
      ++reads;
      if (std::exchange(delivered, true)) return std::optional<AndroidSharedVideoFrame>();
      auto edge = request.downscale ? request.longest_edge : 64;
      return std::optional(picture(edge / 2, edge, 1));
    });
  };
  stand_in_encoder(options, [&](std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(mutex);
    encoded.emplace_back(width, height);
  });
  auto started = start_android_webrtc_source("android:Pixel", std::nullopt, nullptr, options);
  ASSERT_TRUE(started.ok());
  auto source = std::move(started).value();
  auto count = [&] {
    std::lock_guard lock(mutex);
    return encoded.size();
  };
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  const int after_first = reads.load();
  ASSERT_TRUE(eventually([&] { return reads.load() >= after_first + 3; }));
  EXPECT_EQ(count(), 1u);  // polls with nothing new encode nothing

  source->request_keyframe();
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  source->update_quality({320, 1, 1});
  source->request_keyframe();
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(encoded, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{32, 64}, {32, 64}, {160, 320}}));
  EXPECT_EQ(opens.load(), 2);
}

// A reader that can sleep until something is published is waited on between reads, never
// beyond the next poll; a frame it wakes for is read and encoded at once. After a delivered frame
// the wait starts only when most of a poll period (120 a second by default) has passed since
// that read, so delivered frames stay within the poll rate.
TEST(AndroidSource, AReaderThatWakesOnWritesIsWaitedOnBetweenReadsWithinThePollRate) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable published;
  bool pending = false;        // a frame is waiting to be read
  bool last_delivered = false;  // the latest read delivered
  Clock::time_point delivered_at{};
  std::uint32_t frames = 0;
  std::vector<std::string> faults;
  int waits = 0;
  AndroidWebRtcSourceOptions options;
  options.open_shared_video = [&](const std::string&) -> error::AppResult<AndroidFrameReader> {
    return AndroidFrameReader(
        [&](const AndroidSharedVideoFrameRequest&) -> error::AppResult<std::optional<AndroidSharedVideoFrame>> {
          // Stamped before the lock, which the test's own checks may hold for a while.
          const auto read_at = Clock::now();
          std::lock_guard lock(mutex);
          last_delivered = std::exchange(pending, false);
          if (!last_delivered) return std::optional<AndroidSharedVideoFrame>();
          delivered_at = read_at;
          return std::optional(picture(16, 16, ++frames));
        },
        [&](Clock::time_point until) {
          std::unique_lock lock(mutex);
          ++waits;
          if (last_delivered && Clock::now() < delivered_at + std::chrono::microseconds(7'000))
            faults.push_back("waited right after a delivered frame");
          // 60 polls per second at the least.
          if (until > Clock::now() + std::chrono::microseconds(1'000'000 / 60 + 1000))
            faults.push_back("waited beyond the next poll");
          return published.wait_until(lock, until, [&] { return pending; });
        });
  };
  std::atomic<std::uint32_t> encodes{0};
  stand_in_encoder(options, [&](std::uint32_t, std::uint32_t) { ++encodes; });
  // The reader's callbacks use this frame's locals: the thread is joined before they go.
  auto threads = std::make_shared<runtime::ThreadSet>();
  options.threads = threads;
  auto started = start_android_webrtc_source("android:Pixel", std::nullopt, nullptr, options);
  ASSERT_TRUE(started.ok());
  auto source = std::move(started).value();
  for (std::uint32_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return waits >= 2 * static_cast<int>(n);  // the thread sleeps between frames
    }));
    {
      std::lock_guard lock(mutex);
      pending = true;
    }
    published.notify_all();
    ASSERT_TRUE(eventually([&] { return encodes.load() == n; }));
  }
  source.reset();
  threads->stop_all();
  std::lock_guard lock(mutex);
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(frames, 5u);
}

// A wait that ends at once without a frame (a futex the system refuses) leaves the poll
// schedule in charge: no read comes before the time the refused wait was given.
TEST(AndroidSource, AWaitThatEndsAtOnceKeepsThePollRate) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::optional<Clock::time_point> not_before;
  std::vector<std::string> faults;
  int reads = 0;
  AndroidWebRtcSourceOptions options;
  options.open_shared_video = [&](const std::string&) -> error::AppResult<AndroidFrameReader> {
    return AndroidFrameReader(
        [&](const AndroidSharedVideoFrameRequest&) -> error::AppResult<std::optional<AndroidSharedVideoFrame>> {
          std::lock_guard lock(mutex);
          if (not_before && Clock::now() < *not_before) faults.push_back("read before the poll time");
          if (++reads == 1) return std::optional(picture(16, 16, 1));
          return std::optional<AndroidSharedVideoFrame>();
        },
        [&](Clock::time_point until) {
          std::lock_guard lock(mutex);
          not_before = until;
          return false;
        });
  };
  stand_in_encoder(options, [](std::uint32_t, std::uint32_t) {});
  // The reader's callbacks use this frame's locals: the thread is joined before they go.
  auto threads = std::make_shared<runtime::ThreadSet>();
  options.threads = threads;
  auto started = start_android_webrtc_source("android:Pixel", std::nullopt, nullptr, options);
  ASSERT_TRUE(started.ok());
  auto source = std::move(started).value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reads >= 6;
  }));
  source.reset();
  threads->stop_all();
  std::lock_guard lock(mutex);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST(AndroidSource, KeyFrameRequestsCountWithoutAnEncoder) {
  auto metrics = std::make_shared<metrics::counters::Metrics>();
  auto source = bare_source(metrics);
  source->request_keyframe();
  source->request_keyframe_immediate();
  EXPECT_EQ(metrics->keyframe_requests.load(), 2u);
  // Nothing arrives: the wait gives none at its deadline, after its own request.
  EXPECT_EQ(source->wait_for_keyframe(20ms), nullptr);
  EXPECT_EQ(metrics->keyframe_requests.load(), 3u);
}

}  // namespace
}  // namespace kelmora::transport::webrtc
