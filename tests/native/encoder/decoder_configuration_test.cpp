/*
 * Checks the avcC record built from an SPS and a PPS, and the codec strings read from either an
 * SPS or a finished record. Both carry the same three SPS bytes: profile, constraints and level.
 */
#include "native/encoder/decoder_configuration.hpp"

#include <gtest/gtest.h>

namespace kelmora::native::encoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecoderConfiguration, RecordMatchesGoldenBytes) {
  const Bytes sps{0x67, 0x42, 0xC0, 0x1F, 0x8C, 0x8D, 0x40, 0x50, 0x1E, 0xD0};
  const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
  // Bytes 1 to 3 repeat SPS bytes 1 to 3. 0xE1 is 0xE0 plus one SPS, and 0x000A its length; 6 + 2
  // + 10 + 1 + 2 + 4 bytes make 25.
  const Bytes golden{0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x0A, 0x67, 0x42, 0xC0, 0x1F, 0x8C,
                     0x8D, 0x40, 0x50, 0x1E, 0xD0, 0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80};
  auto record = avc_decoder_configuration_record(sps, pps, 4);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, golden);
  EXPECT_EQ(record->size(), 25u);
}

TEST(DecoderConfiguration, LengthSizeByteIsClamped) {
  const Bytes sps{0x67, 0x42, 0xC0, 0x1F};
  const Bytes pps{0x68};
  struct Case {
    int length;
    std::uint8_t byte4;
  };
  // The low two bits hold the length size less one, clamped to 1 to 4 first: 9 counts as 4 and
  // gives 0xFC | 3 = 0xFF.
  for (const Case c : {Case{0, 0xFC}, Case{1, 0xFC}, Case{2, 0xFD}, Case{3, 0xFE}, Case{4, 0xFF}, Case{9, 0xFF}})
    EXPECT_EQ(avc_decoder_configuration_record(sps, pps, c.length)->at(4), c.byte4) << c.length;
}

TEST(DecoderConfiguration, NoRecordWithoutBothSetsOrProfileBytes) {
  const Bytes sps{0x67, 0x42, 0xC0, 0x1F};
  EXPECT_FALSE(avc_decoder_configuration_record({}, Bytes{0x68}, 4));
  EXPECT_FALSE(avc_decoder_configuration_record(sps, {}, 4));
  EXPECT_FALSE(avc_decoder_configuration_record(Bytes{0x67, 0x42, 0xC0}, Bytes{0x68}, 4));
}

TEST(DecoderConfiguration, CodecStrings) {
  EXPECT_EQ(codec_string_from_sps(Bytes{0x67, 0x42, 0xC0, 0x1F, 0x00}), "avc1.42c01f");
  // A short SPS falls back to a fixed string, while a short record gives no string.
  EXPECT_EQ(codec_string_from_sps(Bytes{0x67, 0x42, 0xC0}), "avc1.640028");
  EXPECT_EQ(codec_string_from_sps(Bytes{}), "avc1.640028");
  EXPECT_EQ(codec_string_from_avcc(Bytes{0x01, 0x64, 0x00, 0x28, 0xFF}), "avc1.640028");
  EXPECT_EQ(codec_string_from_avcc(Bytes{0x01, 0x4D, 0x40, 0x33}), "avc1.4d4033");
  EXPECT_FALSE(codec_string_from_avcc(Bytes{0x01, 0x64, 0x00}));
}

}  // namespace
}  // namespace kelmora::native::encoder
