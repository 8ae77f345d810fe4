/*
 * Checks which KELMORA_ settings export_stream_settings writes, keeps or removes for given launch
 * options, and that serve_with_appkit passes on its error. The tests seed and read the settings
 * through env, which is shared state, so the fixture holds a ScopedSettings for each test. The
 * order of the writes shows when a bad profile stops the export halfway.
 */
#include "main/serve_with_appkit.hpp"

#include <gtest/gtest.h>

#include "env/settings.hpp"
#include "support/scoped_settings.hpp"

namespace kelmora::main {
namespace {

class ExportStreamSettingsTest : public ::testing::Test {
 protected:
  kelmora::testing::ScopedSettings settings_;
  // The marker text tells a setting that is absent from one that is set to empty text.
  static std::string get(const char* name) { return env::get(name).value_or("<unset>"); }
};

TEST_F(ExportStreamSettingsTest, ProfileAndLocalFrameRate) {
  AppkitLaunchOptions options;
  options.serve.video_codec = "software";
  options.android_gpu = "swiftshader_indirect";
  options.stream_quality_profile = "low";
  // The local rate goes to both KELMORA_REALTIME_FPS and KELMORA_LOCAL_STREAM_FPS; the edge limit
  // comes from the "low" profile.
  options.local_stream_fps = 45;
  ASSERT_TRUE(export_stream_settings(options).ok());
  EXPECT_EQ(get("KELMORA_VIDEO_CODEC"), "software");
  EXPECT_EQ(get("KELMORA_ANDROID_GPU"), "swiftshader_indirect");
  EXPECT_EQ(get("KELMORA_LOW_LATENCY"), "0");
  EXPECT_EQ(get("KELMORA_STREAM_QUALITY_PROFILE"), "low");
  EXPECT_EQ(get("KELMORA_REALTIME_MAX_EDGE"), "720");
  EXPECT_EQ(get("KELMORA_REALTIME_FPS"), "45");
  EXPECT_EQ(get("KELMORA_LOCAL_STREAM_FPS"), "45");
  EXPECT_EQ(get("KELMORA_REALTIME_MIN_BITRATE"), "2000000");
  EXPECT_EQ(get("KELMORA_REALTIME_BITS_PER_PIXEL"), "5");
  EXPECT_EQ(get("KELMORA_REALTIME_STREAM"), "1");
  EXPECT_EQ(get("KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH"), "1");
}

TEST_F(ExportStreamSettingsTest, WithoutProfileInheritedSettingsStayAndLocalRateIsRemoved) {
  // Default options carry no local rate, so the inherited 90 must go, while the inherited edge
  // limit of 999 stays. " Yes " is trimmed, matched without regard to case and rewritten as 1.
  env::reset_for_tests({{"KELMORA_LOCAL_STREAM_FPS", "90"},
                        {"KELMORA_REALTIME_MAX_EDGE", "999"},
                        {"KELMORA_REALTIME_STREAM", " Yes "}});
  ASSERT_TRUE(export_stream_settings({}).ok());
  EXPECT_EQ(get("KELMORA_LOCAL_STREAM_FPS"), "<unset>");
  EXPECT_EQ(get("KELMORA_REALTIME_MAX_EDGE"), "999");
  EXPECT_EQ(get("KELMORA_REALTIME_FPS"), "<unset>");
  EXPECT_EQ(get("KELMORA_REALTIME_STREAM"), "1");

  // A value that is not recognised as true, such as "2", is rewritten as 0.
  env::reset_for_tests({{"KELMORA_REALTIME_STREAM", "2"}});
  ASSERT_TRUE(export_stream_settings({}).ok());
  EXPECT_EQ(get("KELMORA_REALTIME_STREAM"), "0");
}

TEST_F(ExportStreamSettingsTest, UnknownProfileFailsAfterTheFirstSettings) {
  AppkitLaunchOptions options;
  // Profile names are case-sensitive. The codec is written before the profile is looked up, so an
  // error does not mean that the settings are untouched.
  options.stream_quality_profile = "Low";
  auto result = export_stream_settings(options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Unknown stream quality profile `Low`.");
  EXPECT_EQ(get("KELMORA_VIDEO_CODEC"), "auto");
  EXPECT_EQ(get("KELMORA_STREAM_QUALITY_PROFILE"), "<unset>");
  EXPECT_EQ(get("KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH"), "<unset>");
}

TEST_F(ExportStreamSettingsTest, UnknownProfileEndsServeWithAppkitBeforeAnyThread) {
  AppkitLaunchOptions options;
  options.stream_quality_profile = "Low";
  auto result = serve_with_appkit(options);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Unknown stream quality profile `Low`.");
}

}  // namespace
}  // namespace kelmora::main
