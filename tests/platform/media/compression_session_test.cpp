/*
 * Encodes small synthetic pictures through a compression session and checks what its output
 * callback delivers, field by field and by decoding the samples again. Collector gathers the
 * callbacks under a mutex, so a test can submit frames and then block until enough outputs have
 * come. prepared_session supplies a configured session, while sample_bytes and avcc_of turn its
 * samples and format into the decoder's input. Fault settings are shared outside any one session,
 * so the test that sets them must also clear them.
 */
#include "platform/media/compression_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/h264_oracle.hpp"
#include "platform/media/compression_faults.hpp"
#include "test_pictures.hpp"

namespace kelmora::platform::media {
namespace {

using testing::test_picture;

struct Output {
  std::uint64_t ref;
  MediaStatus status;
  std::shared_ptr<const SampleBuffer> sample;
};

// The callback captures `this`, so a Collector must outlive the session it is given to; the tests
// declare it first for that reason.
class Collector {
 public:
  CompressionSession::OutputCallback callback() {
    return [this](std::uint64_t ref, MediaStatus status, std::shared_ptr<const SampleBuffer> sample) {
      std::lock_guard lock(mutex_);
      outputs_.push_back({ref, status, std::move(sample)});
      changed_.notify_all();
    };
  }
  // `count` is the total since construction, not the number of new outputs. On timeout the list
  // comes back short, so callers assert its size before indexing. The result is a copy, which
  // stays stable if more callbacks arrive.
  std::vector<Output> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return outputs_.size() >= count; });
    return outputs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Output> outputs_;
};

// A destructor does the reset so that an ASSERT that leaves the test early still clears the faults
// for later tests.
struct FaultsReset {
  ~FaultsReset() { set_compression_faults({}); }
};

std::shared_ptr<CompressionSession> prepared_session(Collector& collector, std::int32_t w, std::int32_t h) {
  auto created = CompressionSession::create(w, h, kCodecH264, {}, collector.callback(), nullptr);
  EXPECT_TRUE(created.ok());
  auto session = std::move(*created);
  EXPECT_EQ(session->set_property(CompressionProperty::real_time, true), kMediaSuccess);
  EXPECT_EQ(session->set_property(CompressionProperty::profile_level,
                                  std::string(kProfileLevelH264ConstrainedBaselineAutoLevel)),
            kMediaSuccess);
  EXPECT_EQ(session->set_property(CompressionProperty::expected_frame_rate, std::int64_t{30}), kMediaSuccess);
  EXPECT_EQ(session->set_property(CompressionProperty::average_bit_rate, std::int64_t{3'000'000}), kMediaSuccess);
  // 1800 is far more than the ten frames encoded below, so the interval cannot add key frames to
  // the first and the forced one.
  EXPECT_EQ(session->set_property(CompressionProperty::max_key_frame_interval, std::int64_t{1800}), kMediaSuccess);
  EXPECT_EQ(session->prepare_to_encode_frames(), kMediaSuccess);
  return session;
}

// Outputs without a sample are skipped, so the result can be shorter than `outputs`; the order is
// kept.
std::vector<std::vector<std::uint8_t>> sample_bytes(const std::vector<Output>& outputs) {
  std::vector<std::vector<std::uint8_t>> samples;
  for (const auto& o : outputs)
    if (o.sample) samples.emplace_back(o.sample->data_buffer()->bytes().begin(), o.sample->data_buffer()->bytes().end());
  return samples;
}

// The record built the way the encoder builds it, from the format's parameter sets.
std::vector<std::uint8_t> avcc_of(const FormatDescription& format) {
  auto sps = format.h264_parameter_set(0)->bytes;
  auto pps = format.h264_parameter_set(1)->bytes;
  // Bytes 1 to 3 of the SPS repeat its profile, constraint flags and level. The low bits of 0xFF
  // hold 3, meaning lengths of 3 + 1 = 4 bytes, and those of 0xE1 hold one SPS. Sizes are
  // big-endian: 10 bytes are written as 0, 10.
  std::vector<std::uint8_t> r{1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<std::uint8_t>(sps.size() >> 8),
                              static_cast<std::uint8_t>(sps.size())};
  r.insert(r.end(), sps.begin(), sps.end());
  r.push_back(1);
  r.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  r.push_back(static_cast<std::uint8_t>(pps.size()));
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

TEST(CompressionSession, EncodesConstrainedBaselineWithLengthPrefixesThatLibavcodecDecodes) {
  Collector collector;
  auto session = prepared_session(collector, 320, 240);
  // The format is already there after preparing, before any frame has been submitted.
  auto format = session->format_description();
  ASSERT_TRUE(format);
  auto sps = format->h264_parameter_set(0);
  ASSERT_TRUE(sps.ok());
  EXPECT_EQ(sps->bytes[0] & 0x1F, 7);  // an SPS NAL unit without a prefix
  EXPECT_EQ(sps->bytes[1], 66);        // baseline profile
  EXPECT_NE(sps->bytes[2] & 0x40, 0);  // constraint_set1: constrained baseline
  EXPECT_EQ(sps->nal_unit_header_length, 4);
  EXPECT_EQ(format->h264_parameter_set(1)->bytes[0] & 0x1F, 8);

  // Refs run from 100 to 109, so the check on `ref` below also proves that outputs arrive in
  // submission order. Frame 6 asks for a key frame.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(session->encode_frame(test_picture(320, 240, i), MediaTime{i * 33'333, 1'000'000}, i == 6, 100 + i),
              kMediaSuccess);
  auto outputs = collector.wait_for(10);
  ASSERT_EQ(outputs.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(outputs[i].ref, static_cast<std::uint64_t>(100 + i));
    ASSERT_EQ(outputs[i].status, kMediaSuccess);
    EXPECT_EQ(outputs[i].sample->presentation_time().value, i * 33'333);
    const bool sync = !outputs[i].sample->attachments()->front().not_sync;
    EXPECT_EQ(sync, i == 0 || i == 6) << i;
    // Every NAL length runs exactly to the end of the sample.
    auto bytes = outputs[i].sample->data_buffer()->bytes();
    // Each step skips a four-byte big-endian length and its payload: 0, 0, 0, 5 moves `at` from 0
    // to 9. A length that is too long carries `at` past the end, and stray trailing bytes leave it
    // short, so both fail the comparison.
    std::size_t at = 0;
    while (at + 4 <= bytes.size())
      at += 4 + ((std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) | (std::size_t{bytes[at + 2]} << 8) |
                 bytes[at + 3]);
    EXPECT_EQ(at, bytes.size());
  }
  auto decoded = kelmora::testing::decode_with_avcc(avcc_of(*format), sample_bytes(outputs));
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 10);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 240);
  EXPECT_EQ(decoded.profile, 66 | (1 << 9));  // FF_PROFILE_H264_CONSTRAINED_BASELINE
  EXPECT_TRUE(decoded.key_frames.at(0));
  EXPECT_TRUE(decoded.key_frames.at(6));
  for (char type : decoded.picture_types) EXPECT_NE(type, 'B');
}

// The count is read straight after complete_frames with no other wait, so returning early would
// show as fewer than 3.
TEST(CompressionSession, CompleteFramesReturnsOnlyWhenEveryQueuedFrameIsOut) {
  std::atomic<int> delivered{0};
  auto session = std::move(*CompressionSession::create(
      64, 64, kCodecH264, {}, [&](std::uint64_t, MediaStatus, std::shared_ptr<const SampleBuffer>) { ++delivered; },
      nullptr));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(session->encode_frame(test_picture(64, 64, i), MediaTime{i, 1'000'000}, i == 0, 1), kMediaSuccess);
  ASSERT_EQ(session->complete_frames(), kMediaSuccess);
  EXPECT_EQ(delivered.load(), 3);
}

TEST(CompressionSession, OddSizesAreEncodedOnePixelLarger) {
  Collector collector;
  auto session = prepared_session(collector, 3, 1);
  // The picture has the size the session was created with, 3 × 1; the rounding to 4 × 2 shows up
  // in the decoded stream.
  ASSERT_EQ(session->encode_frame(test_picture(3, 1), MediaTime{0, 1'000'000}, true, 1), kMediaSuccess);
  auto outputs = collector.wait_for(1);
  ASSERT_EQ(outputs.size(), 1u);
  ASSERT_EQ(outputs[0].status, kMediaSuccess);
  auto decoded = kelmora::testing::decode_with_avcc(avcc_of(*session->format_description()), sample_bytes(outputs));
  EXPECT_EQ(decoded.frames, 1);
  EXPECT_EQ(decoded.width, 4);
  EXPECT_EQ(decoded.height, 2);
}

TEST(CompressionSession, FaultKnobsFailEachStepWithTheirStatus) {
  FaultsReset reset;
  Collector collector;
  set_compression_faults(CompressionFaults{.create_status = -12345, .encode_gate = {}});
  EXPECT_EQ(CompressionSession::create(64, 64, kCodecH264, {}, collector.callback(), nullptr).error(), -12345);

  // Each call replaces the whole set of faults. Were the create fault above still active, the next
  // create would fail before prepare could be tested.
  set_compression_faults(CompressionFaults{.prepare_status = -222, .encode_gate = {}});
  auto session = std::move(*CompressionSession::create(64, 64, kCodecH264, {}, collector.callback(), nullptr));
  EXPECT_EQ(session->prepare_to_encode_frames(), -222);

  set_compression_faults(CompressionFaults{.encode_status = -333, .encode_gate = {}});
  auto prepared = prepared_session(collector, 64, 64);
  EXPECT_EQ(prepared->encode_frame(test_picture(64, 64), MediaTime{0, 1'000'000}, true, 1), -333);

  // The session was prepared before this fault was set, so the setting is consulted while
  // encoding. Here the call succeeds and the failure arrives through the callback, with ref 7 and
  // no sample.
  set_compression_faults(CompressionFaults{.output_status = -444, .encode_gate = {}});
  EXPECT_EQ(prepared->encode_frame(test_picture(64, 64), MediaTime{0, 1'000'000}, true, 7), kMediaSuccess);
  auto outputs = collector.wait_for(1);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].ref, 7u);
  EXPECT_EQ(outputs[0].status, -444);
  EXPECT_EQ(outputs[0].sample, nullptr);
}

TEST(CompressionSession, RefusesWrongSizesAndWorkAfterInvalidation) {
  Collector collector;
  EXPECT_EQ(CompressionSession::create(16385, 64, kCodecH264, {}, collector.callback(), nullptr).error(),
            kMediaInvalidSize);
  EXPECT_EQ(CompressionSession::create(64, 64, fourcc('h', 'v', 'c', '1'), {}, collector.callback(), nullptr).error(),
            kMediaUnsupported);
  auto session = prepared_session(collector, 64, 64);
  EXPECT_EQ(session->encode_frame(test_picture(32, 64), MediaTime{0, 1'000'000}, false, 1), kMediaInvalidSize);
  EXPECT_EQ(session->set_property(CompressionProperty::encoder_id, std::string("x")), kMediaUnsupported);
  EXPECT_EQ(std::get<bool>(*session->copy_property(CompressionProperty::using_hardware_accelerated_video_encoder)),
            false);
  EXPECT_FALSE(session->copy_property(CompressionProperty::supported_preset_dictionaries));
  session->invalidate();
  // The picture has the right size, so the refusal comes from the invalidation and not from the
  // size check.
  EXPECT_EQ(session->encode_frame(test_picture(64, 64), MediaTime{0, 1'000'000}, false, 1), kMediaSessionInvalid);
}

}  // namespace
}  // namespace kelmora::platform::media
