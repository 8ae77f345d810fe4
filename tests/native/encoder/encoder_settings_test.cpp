/*
 * Pins the arithmetic and the environment parsing behind the encoder's settings: frame size, bit
 * rate, frame rate, mode, intervals, in-flight limits and latency budgets. Most settings come in a
 * realtime and a local form, chosen by a bool argument. ScopedSettings supplies the environment
 * for a scope, and the functions read it when called, so it has to exist before the call.
 */
#include "native/encoder/encoder_settings.hpp"

#include <gtest/gtest.h>

#include "support/scoped_settings.hpp"

namespace kelmora::native::encoder {
namespace {

using kelmora::testing::ScopedSettings;

TEST(EncoderSettings, TargetSizeTable) {
  struct Case {
    std::int32_t w, h;
    std::uint32_t edge;
    FrameSize expected;
  };
  // The longer edge is brought down to the limit and the other follows, cut to an even number:
  // 1170 × 1440 / 2532 is 665.4, which gives 664. The least is 2, as for 1 × 5000. A picture
  // within the limit keeps its size, even an odd one such as 3 × 1.
  const Case cases[] = {
      {2560, 1600, 1440, {1440, 900}},  {2560, 1600, 720, {720, 450}},  {1179, 2556, 1600, {738, 1600}},
      {1, 5000, 1440, {2, 1440}},       {1280, 720, 1440, {1280, 720}}, {3, 1, 1440, {3, 1}},
      {1441, 1441, 1440, {1440, 1440}}, {1170, 2532, 1440, {664, 1440}}, {1920, 1080, 1440, {1440, 810}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(target_size(c.w, c.h, c.edge), c.expected) << c.w << "x" << c.h << " edge " << c.edge;
}

TEST(EncoderSettings, BitRateTable) {
  EXPECT_EQ(average_bit_rate(1280, 720, 4, 3'000'000), 3'686'400);
  // 640 × 480 × 4 is 1,228,800, so the floor applies.
  EXPECT_EQ(average_bit_rate(640, 480, 4, 3'000'000), 3'000'000);
  EXPECT_EQ(average_bit_rate(1440, 900, 6, 3'000'000), 7'776'000);
  // 16384 × 16384 × 10 is 2,684,354,560, which no longer fits a signed 32-bit integer and is
  // capped at its maximum.
  EXPECT_EQ(average_bit_rate(16384, 16384, 10, 3'000'000), 2'147'483'647);
}

TEST(EncoderSettings, IntegerSettingsParseLikeStrtolAndClamp) {
  struct Case {
    const char* text;
    std::uint32_t expected_fps;
  };
  // Text without leading digits gives the default 30, while a number out of range is clamped to 15
  // to 240: -4 becomes 15, not 30. Parsing stops at the first character that is no digit, so 60.5
  // is 60.
  for (const Case c : {Case{"abc", 30}, Case{"500", 240}, Case{"-4", 15}, Case{"  +45xyz", 45}, Case{"", 30},
                       Case{"60.5", 60}, Case{"99999999999999999999999", 240}, Case{"-99999999999999999999", 15}}) {
    ScopedSettings settings(env::Snapshot{{"KELMORA_REALTIME_FPS", c.text}});
    EXPECT_EQ(realtime_fps(), c.expected_fps) << '"' << c.text << '"';
  }
  ScopedSettings none;
  EXPECT_EQ(realtime_fps(), 30u);
  EXPECT_EQ(local_stream_fps(), 120u);
}

TEST(EncoderSettings, RealtimeSettingsUseTheEncodersOwnRanges) {
  {
    ScopedSettings settings({{"KELMORA_REALTIME_MAX_EDGE", "500"},
                             {"KELMORA_REALTIME_MIN_BITRATE", "60000000"},
                             {"KELMORA_REALTIME_BITS_PER_PIXEL", "0"}});
    EXPECT_EQ(max_edge(true), 720u);
    EXPECT_EQ(bit_rate_floor(true), 20'000'000u);
    EXPECT_EQ(bits_per_pixel(true), 1u);
    // Outside realtime mode the environment is not consulted.
    EXPECT_EQ(max_edge(false), 1600u);
    EXPECT_EQ(bit_rate_floor(false), 3'000'000u);
    EXPECT_EQ(bits_per_pixel(false), 6u);
  }
  {
    ScopedSettings settings(env::Snapshot{{"KELMORA_REALTIME_MAX_EDGE", "540"}});
    EXPECT_EQ(max_edge(true), 720u);
  }
  ScopedSettings none;
  EXPECT_EQ(max_edge(true), 1440u);
  EXPECT_EQ(bits_per_pixel(true), 4u);
  EXPECT_EQ(bit_rate_floor(true), 3'000'000u);
}

TEST(EncoderSettings, ModeAndRealtimeWords) {
  // The word SOFTWARE also selects the hardware mode, and unknown words mean automatic.
  EXPECT_EQ(encoder_mode_from_word("SOFTWARE"), EncoderMode::hardware);
  EXPECT_EQ(encoder_mode_from_word("Hardware"), EncoderMode::hardware);
  EXPECT_EQ(encoder_mode_from_word("h264"), EncoderMode::automatic);
  EXPECT_EQ(encoder_mode_from_word(""), EncoderMode::automatic);
  EXPECT_EQ(encoder_mode_from_word(std::nullopt), EncoderMode::automatic);
  for (const char* on : {"1", "TRUE", "yes", "On"}) EXPECT_TRUE(realtime_flag_from_word(on)) << on;
  // Case is ignored but spaces are not trimmed, so " on" counts as off.
  for (const char* off : {"0", "", " on", "enabled"}) EXPECT_FALSE(realtime_flag_from_word(off)) << off;
  ScopedSettings settings({{"KELMORA_VIDEO_CODEC", "software"}, {"KELMORA_REALTIME_STREAM", "yes"}});
  EXPECT_EQ(configured_mode_from_settings(), EncoderMode::hardware);
  EXPECT_TRUE(realtime_stream_from_settings());
}

TEST(EncoderSettings, IntervalsLimitsAndBudgets) {
  ScopedSettings none;
  EXPECT_EQ(hardware_frame_interval_us(true), 33'333u);
  EXPECT_EQ(hardware_frame_interval_us(false), 8'333u);
  EXPECT_EQ(software_frame_interval_us(true), 33'333u);
  EXPECT_EQ(software_frame_interval_us(false), 16'667u);
  EXPECT_EQ(in_flight_limit(true), 3u);
  EXPECT_EQ(in_flight_limit(false), 2u);
  // The realtime budget is four intervals, 4 × 33,333; the local one is a single interval.
  EXPECT_EQ(latency_budget_us(true, 33'333), 133'332u);
  EXPECT_EQ(latency_budget_us(false, 8'333), 8'333u);
  ScopedSettings fast({{"KELMORA_REALTIME_FPS", "240"}, {"KELMORA_LOCAL_STREAM_FPS", "60"}});
  // Intervals round to the nearest microsecond: 1,000,000 / 240 is 4,166.67, which gives 4,167.
  EXPECT_EQ(hardware_frame_interval_us(true), 4'167u);
  EXPECT_EQ(hardware_frame_interval_us(false), 16'667u);
}

}  // namespace
}  // namespace kelmora::native::encoder
