// An independent decoder checks what the encoder produces: ffprobe reads the frames as an H.264
// stream file, and libavcodec decodes the samples with the decoder configuration record as
// extradata.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "encoder_harness.hpp"
#include "native/encoder/h264_encoder.hpp"
#include "support/h264_oracle.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "../../platform/media/test_pictures.hpp"

namespace kelmora::native::encoder {
namespace {

namespace media = platform::media;

TEST(EncoderOracle, EncodedFramesAreConstrainedBaselineWithoutBFramesAtTheScaledSize) {
  kelmora::testing::ScopedSettings settings;
  testing::FaultsReset faults;
  testing::FrameCollector frames;
  auto clock = std::make_shared<media::ManualMediaClock>();
  H264Encoder::Options options;
  options.realtime_stream = true;
  options.mode_word = "auto";
  options.clock = clock;
  auto encoder = H264Encoder::create(frames.handler(), options);

  // An iPhone screen (1179 × 2556) scaled to the 1,440-pixel edge: 664 × 1440.
  constexpr int kFrames = 30;
  // Each frame must come out before the next is offered, and the clock then moves one 30 frames/s
  // interval, so neither pacing nor the in-flight limit makes a newer picture replace a waiting
  // one.
  for (int i = 0; i < kFrames; ++i) {
    encoder->encode_pixel_buffer(media::testing::test_picture(1179, 2556, i));
    ASSERT_EQ(frames.wait_for(i + 1).size(), static_cast<std::size_t>(i + 1));
    (void)encoder->stats_representation();
    clock->advance(33'333);
  }
  auto out = frames.wait_for(kFrames);
  // The record is dereferenced below, so the test must stop here without it. Only the first
  // frame's record is used: all 30 samples have to decode with that one configuration.
  ASSERT_TRUE(out[0].key_frame);
  ASSERT_TRUE(out[0].decoder_config);
  std::vector<std::vector<std::uint8_t>> samples;
  for (const auto& f : out) samples.emplace_back(f.sample->bytes().begin(), f.sample->bytes().end());

  auto decoded = kelmora::testing::decode_with_avcc(*out[0].decoder_config, samples);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, kFrames);
  EXPECT_EQ(decoded.width, 664);
  EXPECT_EQ(decoded.height, 1440);
  // 66 is the Baseline profile number, and bit 9 is libavcodec's flag for the constrained variant,
  // which together make 578.
  EXPECT_EQ(decoded.profile, 66 | (1 << 9));  // Constrained Baseline
  EXPECT_TRUE(decoded.key_frames.at(0));

  kelmora::testing::TempDir dir;
  const auto file = dir.path() / "encoded.h264";
  {
    // The block closes the stream, and so flushes it, before ffprobe opens the file. The raw file
    // has no container to hold the record, so the parameter sets have to travel in the Annex B
    // stream itself.
    auto stream = kelmora::testing::annex_b_stream(*out[0].decoder_config, samples);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
  }
  auto probed = kelmora::testing::probe_h264_file(file);
  EXPECT_EQ(probed.error, "");
  EXPECT_EQ(probed.profile, "Constrained Baseline");
  EXPECT_EQ(probed.width, 664);
  EXPECT_EQ(probed.height, 1440);
  EXPECT_EQ(probed.has_b_frames, 0);
  EXPECT_EQ(probed.frames, kFrames);
  // One letter per picture type: the first must be I, and a B anywhere would mean reordered
  // frames.
  EXPECT_EQ(probed.picture_types.find('B'), std::string::npos) << probed.picture_types;
  EXPECT_EQ(probed.picture_types.front(), 'I');
}

}  // namespace
}  // namespace kelmora::native::encoder
