/*
 * Checks how the current stream quality is read back from the env settings: number parsing,
 * profile defaults, the derived profile name and codec normalization. Each test sets or clears
 * KELMORA_ values, then asks for the state and compares its fields.
 */
#include "stream_settings/stream_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::stream_settings {
namespace {

class StreamSettingsTest : public ::testing::Test {
 protected:
  kelmora::testing::ScopedSettings settings_;
};

// Text that is not a plain decimal, such as "0x20" or "++4", gives the default 30, though one
// leading plus is accepted. Numbers that parse are clamped, so 500 becomes 240 and 0 becomes 10.
// 4294967296 does not fit 32 bits and gives the default, not the upper bound.
TEST_F(StreamSettingsTest, FpsIsAStrictDecimalClampedToTheServiceRange) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t expected;
  } cases[] = {
      {std::nullopt, 30}, {"45", 45}, {"+45", 45}, {" 30", 30}, {"30 ", 30}, {"30.0", 30}, {"-5", 30},
      {"500", 240},       {"0", 10},  {"", 30},    {"4294967296", 30},      {"++4", 30},  {"0x20", 30},
  };
  for (const auto& c : cases) {
    if (c.value) env::set("KELMORA_REALTIME_FPS", *c.value);
    else env::unset("KELMORA_REALTIME_FPS");
    EXPECT_EQ(current_stream_quality_state("auto").fps, c.expected) << c.value.value_or("<unset>");
  }
}

TEST_F(StreamSettingsTest, CurrentStateUsesProfileDefaultsAndDerivesTheName) {
  auto base = current_stream_quality_state("auto");
  EXPECT_EQ(base.profile, "custom");
  EXPECT_EQ(base.max_edge, 1440u);
  EXPECT_EQ(base.fps, 30u);
  EXPECT_EQ(base.min_bitrate, 3000000u);
  EXPECT_EQ(base.bits_per_pixel, 4u);

  // No profile name is set, so "low" is derived from these four numbers together.
  env::set("KELMORA_REALTIME_MAX_EDGE", "720");
  env::set("KELMORA_REALTIME_FPS", "30");
  env::set("KELMORA_REALTIME_MIN_BITRATE", "2000000");
  env::set("KELMORA_REALTIME_BITS_PER_PIXEL", "5");
  EXPECT_EQ(current_stream_quality_state("auto").profile, "low");

  // Replaces the settings, so the edge of 720 from above is gone. The padded name still finds the
  // "smooth" defaults, and only fps is overridden.
  env::reset_for_tests({{"KELMORA_STREAM_QUALITY_PROFILE", " smooth "}, {"KELMORA_REALTIME_FPS", "24"}});
  auto smooth = current_stream_quality_state("software");
  EXPECT_EQ(smooth.profile, " smooth ");  // shown as set, untrimmed
  EXPECT_EQ(smooth.max_edge, 4096u);
  EXPECT_EQ(smooth.fps, 24u);
  EXPECT_EQ(kelmora::json::dump(stream_quality_state_value(smooth)),
            R"({"bitsPerPixel":5,"fps":24,"maxEdge":4096,"minBitrate":4000000,"profile":" smooth ","videoCodec":"software"})");
}

TEST_F(StreamSettingsTest, VideoCodecNormalization) {
  EXPECT_EQ(normalize_video_codec(" Software "), "software");
  // The whole word must match; containing "software" is not enough.
  EXPECT_EQ(normalize_video_codec("h264-software"), std::nullopt);
  EXPECT_EQ(normalize_video_codec(""), std::nullopt);
}

}  // namespace
}  // namespace kelmora::stream_settings
