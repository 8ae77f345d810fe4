/*
 * Checks the steps that turn an encoded H.264 frame into an Annex-B access unit: spotting a key
 * frame a decoder can start on, finding the size of the length prefixes, swapping them for start
 * codes, and splitting the result into NAL units. The table tests use hand-built bytes, so each
 * expected value can be traced by eye. The last test sends libx264 output through the same
 * functions and decodes it with an empty avcC, which works only when the parameter sets travel
 * inside the access units.
 */
#include "transport/webrtc/h264_sample.hpp"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <x264.h>
}

#include "support/h264_oracle.hpp"

namespace kelmora::transport::webrtc {
namespace {

using V = std::vector<std::uint8_t>;

packet::FramePacket frame(V data, bool key, std::optional<V> config = std::nullopt) {
  packet::FramePacket p;
  p.keyframe = key;
  p.data = std::move(data);
  p.decoder_config = std::move(config);
  return p;
}

// avcC with length size 4, one SPS [67 42 c0 1f] and one PPS [68 ce 3c 80].
const V kConfig = {1, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0xC0, 0x1F, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};

// One 4-byte length-prefixed IDR unit of `length` bytes: for 256..511 the sample begins 00 00 01.
V idr_of_length(std::size_t length) {
  // The upper two prefix bytes are fixed at zero, so `length` must stay below 65536. 0x165 gives
  // 00 00 01 65, which also reads as a start code and an IDR header; 0x1FF gives 00 00 01 FF,
  // where the same misreading finds type 31 and no IDR.
  V sample = {0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x65};
  sample.resize(4 + length, 0x11);
  return sample;
}

// Sync needs the key flag and a unit of type 5, the type being the header's low five bits: 0x65
// gives 5, 0x41 gives 1. In the row with a wrong configured size, 0xFF means 4-byte prefixes, but
// 00 02 65 88 read as one length runs far past the sample, while a 2-byte prefix fits exactly.
TEST(H264Sample, DecoderSync) {
  struct Case {
    const char* name;
    packet::FramePacket frame;
    bool sync;
  } cases[] = {
      {"Annex-B IDR", frame({0, 0, 0, 1, 0x65, 0x88}, true), true},
      {"Annex-B IDR, not flagged key", frame({0, 0, 0, 1, 0x65, 0x88}, false), false},
      {"Annex-B parameter sets and a non-IDR slice", frame({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x41, 3}, true), false},
      {"IDR before a bare start code", frame({0, 0, 1, 0x65, 0x88, 0, 0, 1}, true), true},
      {"bare start code first", frame({0, 0, 1, 0x41, 0, 0, 1}, true), false},
      {"only a start code", frame({0, 0, 1}, true), false},
      {"length-prefixed, size from the configuration", frame({0, 0, 0, 2, 0x65, 0x88}, true, V{1, 0x42, 0, 0x1F, 0xFF}), true},
      {"length-prefixed, size detected", frame({0, 0, 0, 2, 0x65, 0x88}, true), true},
      {"configuration size wrong, detection finds the IDR", frame({0, 2, 0x65, 0x88}, true, V{1, 0x42, 0, 0x1F, 0xFF}), true},
      {"length-prefixed without IDR", frame({0, 0, 0, 2, 0x41, 0x88}, true, kConfig), false},
      {"zero-length unit skipped", frame({0, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88}, true, kConfig), true},
      {"unit overruns the sample", frame({0, 0, 0, 9, 0x65, 0x88}, true, kConfig), false},
      {"length-prefixed IDR of 256..511 bytes looks like a start code", frame(idr_of_length(0x165), true, kConfig), true},
      {"the same without configuration", frame(idr_of_length(0x1FF), true), true},
  };
  for (const auto& c : cases) EXPECT_EQ(h264_frame_is_decoder_sync(c.frame), c.sync) << c.name;
}

// A size fits when its prefixes lead exactly to the end of the sample. More than one can: 00 03 65
// 01 02 also ends cleanly at size 1 if the leading 00 counts as an empty unit, yet 2 is expected.
// Types 0 and 24 are refused even though the length fits.
TEST(H264Sample, LengthSizeDetection) {
  struct Case {
    V sample;
    std::optional<std::size_t> size;
  } cases[] = {
      {{0, 0, 0, 3, 0x65, 1, 2}, 4},
      {{0, 3, 0x65, 1, 2}, 2},
      {{3, 0x65, 1, 2}, 1},
      {{0, 0, 3, 0x65, 1, 2}, 3},
      {{0, 0, 0, 1, 0x65, 0xFF}, std::nullopt},  // one byte left over in every reading
      {{0, 0, 0, 1, 0x00}, std::nullopt},        // NAL type 0
      {{0, 0, 0, 1, 0x18}, std::nullopt},        // NAL type 24
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_length_prefixed_nal_length_size(c.sample), c.size);
}

TEST(H264Sample, LengthPrefixedToAnnexBErrors) {
  V out;
  auto bad_size = append_length_prefixed_nalus(V{0, 1, 0x65}, 5, out);
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error(), "invalid NAL length size 5");

  // What was written before the error stays; a zero-length unit writes nothing.
  out.clear();
  // The input is an empty unit, then the one-byte unit 0x41, then a prefix that promises five
  // bytes with only two left.
  auto truncated = append_length_prefixed_nalus(V{0, 0, 0, 0, 0, 0, 0, 1, 0x41, 0, 0, 0, 5, 0x65, 1}, 4, out);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "truncated NAL unit");
  EXPECT_EQ(out, (V{0, 0, 0, 1, 0x41}));

  out.clear();
  auto prefix = append_length_prefixed_nalus(V{0, 0, 0}, 4, out);
  ASSERT_FALSE(prefix);
  EXPECT_EQ(prefix.error(), "truncated NAL length prefix");

  // Position 6 leaves one byte where a two-byte length is needed, so the record itself is cut
  // short. Position 0 below reads length 3 with one byte after it, so there it is the unit.
  std::size_t position = 6;
  auto record = append_avcc_nal(V{1, 2, 3, 4, 5, 6, 0}, position, out);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "truncated H.264 decoder configuration record");
  position = 0;
  auto unit = append_avcc_nal(V{0, 3, 0x67}, position, out);
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error(), "truncated H.264 decoder configuration NAL unit");
}

TEST(H264Sample, AccessUnitConversion) {
  const V sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F}, pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  auto cat = [](std::initializer_list<V> parts) {
    V out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    packet::FramePacket frame;
    // The alternative held picks the check: bytes mean success, even when empty, and a string is
    // the exact error text. Where a row's configuration has a byte 4, its low two bits plus one
    // are the prefix size: 0xFD gives 2, 0xFF gives 4.
    std::variant<V, std::string> result;
  } cases[] = {
      {"key frame gets SPS and PPS, then each slice", frame({0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x65}, true, kConfig),
       cat({sps, pps, {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x65}})},
      {"non-key frame gets no parameter sets", frame({0, 0, 0, 1, 0x41}, false, kConfig), V{0, 0, 0, 1, 0x41}},
      {"Annex-B sample copied after the parameter sets", frame({0, 0, 1, 0x67, 9, 0, 0, 1, 0x65}, true, kConfig),
       cat({sps, pps, {0, 0, 1, 0x67, 9, 0, 0, 1, 0x65}})},
      {"6-byte configuration: no parameter sets, still the prefix size", frame({0, 1, 0x65}, true, V{1, 0x42, 0, 0x1F, 0xFD, 0xE1}),
       V{0, 0, 0, 1, 0x65}},
      {"4-byte configuration: size detected", frame({0, 1, 0x65}, true, V{1, 0x42, 0, 0x1F}), V{0, 0, 0, 1, 0x65}},
      {"configured size fails, detected size retried", frame({0, 1, 0x65}, false, V{1, 0x42, 0, 0x1F, 0xFF}), V{0, 0, 0, 1, 0x65}},
      {"no configuration, nothing detected: size 4", frame({0, 0, 0, 9, 0x65}, false), std::string("truncated NAL unit")},
      {"configuration claims two SPS but holds one",
       frame({0, 0, 0, 1, 0x65}, true, V{1, 0x42, 0, 0x1F, 0xFF, 0xE2, 0, 1, 0x67}),
       std::string("truncated H.264 decoder configuration record")},
      {"only zero-length units", frame({0, 0, 0, 0}, false), V{}},
      {"length prefix that begins like a start code is converted", frame(idr_of_length(0x101), false, kConfig),
       [] {
         // The prefix 00 00 01 01 becomes 00 00 00 01 and the size stays the same. Had the sample
         // been taken for Annex-B, it would come back unchanged and the comparison would fail.
         auto converted = idr_of_length(0x101);
         converted[2] = 0;
         converted[3] = 1;
         return converted;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = h264_annex_b_access_unit(c.frame);
    if (auto* bytes = std::get_if<V>(&c.result)) {
      ASSERT_TRUE(converted) << converted.error();
      EXPECT_EQ(*converted, *bytes);
    } else {
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error(), std::get<std::string>(c.result));
    }
  }
}

TEST(H264Sample, SplitAnnexB) {
  // Five start codes but four units: the two adjacent ones near the end enclose nothing, and that
  // empty unit is left out.
  V stream = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 0, 1, 0x65, 3, 0, 0, 1, 0, 0, 1, 0x41};
  auto units = split_annex_b_nal_units(stream);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(V(units[0].begin(), units[0].end()), (V{0x67, 1}));
  EXPECT_EQ(V(units[1].begin(), units[1].end()), (V{0x68, 2}));  // trailing zeros belong to the start code
  EXPECT_EQ(V(units[2].begin(), units[2].end()), (V{0x65, 3}));
  EXPECT_EQ(V(units[3].begin(), units[3].end()), (V{0x41}));
  EXPECT_TRUE(split_annex_b_nal_units(V{0x65, 1}).empty());
}

// Real encoder output: libx264 with 4-byte length prefixes and an avcC record, as the
// simulator's encoder hands it over. Converted access units must decode from the first key
// frame on with no decoder configuration at all.
struct Encoded {
  V avcc;
  std::vector<packet::FramePacket> frames;
};

Encoded encode(int count, int width, int height) {
  x264_param_t param;
  // zerolatency turns off lookahead and B-frames, so each picture comes out of the call that
  // submitted it and no delayed frames need flushing at the end.
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  // Units get a 4-byte big-endian size instead of a start code. With repeated headers off as well,
  // SPS and PPS come only from x264_encoder_headers, so the conversion has to add them.
  param.b_annexb = 0;
  param.b_repeat_headers = 0;
  param.i_keyint_max = 10;
  param.i_threads = 1;
  param.i_log_level = X264_LOG_NONE;
  x264_param_apply_profile(&param, "baseline");
  x264_t* encoder = x264_encoder_open(&param);
  Encoded out;
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_encoder_headers(encoder, &nals, &nal_count);
  V sps, pps;
  for (int i = 0; i < nal_count; ++i) {
    // i_payload includes the 4-byte size, which is skipped because the avcC record writes its own
    // two-byte lengths.
    V unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) sps = unit;
    if (nals[i].i_type == NAL_PPS) pps = unit;
  }
  // Profile, constraint and level bytes follow the SPS header byte, so they are sps[1] to sps[3];
  // 0xFF states 4-byte prefixes and 0xE1 one SPS.
  out.avcc = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, static_cast<std::uint8_t>(sps.size() >> 8), static_cast<std::uint8_t>(sps.size())};
  out.avcc.insert(out.avcc.end(), sps.begin(), sps.end());
  out.avcc.insert(out.avcc.end(), {1, static_cast<std::uint8_t>(pps.size() >> 8), static_cast<std::uint8_t>(pps.size())});
  out.avcc.insert(out.avcc.end(), pps.begin(), pps.end());

  x264_picture_t in, encoded;
  x264_picture_alloc(&in, X264_CSP_I420, width, height);
  for (int n = 0; n < count; ++n) {
    for (int plane = 0; plane < 3; ++plane) {
      int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
      // Rows are indexed by stride, which may exceed the width; n * 7 shifts the gradient so that
      // successive pictures differ.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) in.img.plane[plane][y * in.img.i_stride[plane] + x] = static_cast<std::uint8_t>(x * 3 + y + n * 7 + plane * 50);
    }
    in.i_pts = n;
    // Zero means no output and a negative value an error; either way the picture is missing from
    // `frames`, which the caller's count exposes.
    if (x264_encoder_encode(encoder, &nals, &nal_count, &in, &encoded) <= 0) continue;
    // Copied at once, since x264 owns the payload memory and may reuse it at the next encode call.
    V sample;
    for (int i = 0; i < nal_count; ++i) sample.insert(sample.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    out.frames.push_back(frame(std::move(sample), encoded.b_keyframe != 0, out.avcc));
  }
  x264_picture_clean(&in);
  x264_encoder_close(encoder);
  return out;
}

TEST(H264Sample, RealEncoderOutputDecodesAfterConversion) {
  auto encoded = encode(24, 96, 64);
  ASSERT_EQ(encoded.frames.size(), 24u);
  std::vector<V> units;
  int sync = 0;
  for (const auto& f : encoded.frames) {
    if (h264_frame_is_decoder_sync(f)) ++sync;
    auto au = h264_annex_b_access_unit(f);
    ASSERT_TRUE(au) << au.error();
    // The packetizer's view: every NAL unit of the sample, plus SPS and PPS on key frames.
    auto nal_units = split_annex_b_nal_units(*au);
    EXPECT_EQ(nal_units.empty(), false);
    if (f.keyframe) {
      // Type 7 is the SPS, which must come ahead of the slices that depend on it.
      EXPECT_EQ(nal_units[0][0] & 0x1F, 7);
    }
    units.push_back(std::move(*au));
  }
  EXPECT_EQ(sync, 3);  // frames 0, 10 and 20
  EXPECT_FALSE(h264_frame_is_decoder_sync(encoded.frames[1]));

  auto decoded = testing::decode_with_avcc({}, units);
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.frames, 24);
  EXPECT_EQ(decoded.width, 96);
  EXPECT_EQ(decoded.height, 64);

  // Starting at the second key frame decodes too: the parameter sets travel with it.
  auto from_second = testing::decode_with_avcc({}, {units.begin() + 10, units.end()});
  EXPECT_EQ(from_second.error, "");
  // Pictures 10 to 23 make 14.
  EXPECT_EQ(from_second.frames, 14);
}

}  // namespace
}  // namespace kelmora::transport::webrtc
