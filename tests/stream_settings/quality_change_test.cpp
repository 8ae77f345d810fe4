/*
 * Checks how a JSON payload changes stream quality and codec, and what is refused. The text is
 * parsed into a StreamQualityPayload, applied to an AppState, and the result is checked both in
 * the returned JSON and in the env settings. Settings written by one apply stay in force for the
 * next, so the order of steps inside a test matters. The limits calculation and the payload reader
 * are tested on their own, without an AppState.
 */
#include "stream_settings/quality_change.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "env/settings.hpp"
#include "json/decoder.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::stream_settings {
namespace {

config::Config test_config(std::string codec = "auto") {
  config::Config c;
  c.access_token = "secret-token";
  c.host_id = "0123456789abcdef";
  c.video_codec = std::move(codec);
  c.port = 4310;
  return c;
}

// A parse failure is recorded without stopping the test, and an empty payload is returned so the
// caller can go on.
StreamQualityPayload payload(std::string_view json) {
  auto read = json::read<StreamQualityPayload>(json);
  EXPECT_TRUE(read.ok()) << json << ": " << (read.ok() ? "" : read.error().to_string());
  return read.ok() ? *read : StreamQualityPayload{};
}

class StreamQualityTest : public ::testing::Test {
 protected:
  // Declared before state_, so it is constructed first and destroyed last.
  kelmora::testing::ScopedSettings settings_;
  AppState state_ = AppState::create(test_config());

  nlohmann::json apply(std::string_view json) {
    auto answer = apply_stream_quality_payload(state_, payload(json));
    EXPECT_TRUE(answer.ok()) << json << ": " << (answer.ok() ? "" : answer.error().message());
    return answer.ok() ? *answer : nlohmann::json();
  }
  // Dereferencing the snapshot copies the settings, so the later comparison is by content and
  // shows that a refused payload left every value as it was.
  std::string refusal(std::string_view json) {
    auto before = *env::snapshot();
    auto answer = apply_stream_quality_payload(state_, payload(json));
    EXPECT_FALSE(answer.ok()) << json;
    EXPECT_EQ(*env::snapshot(), before) << "a refused payload wrote settings: " << json;
    return answer.ok() ? "" : answer.error().message();
  }
};

TEST_F(StreamQualityTest, ResponseListsTheSixListedProfilesAndTheStateInForce) {
  auto answer = stream_quality_response(state_);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["videoCodec"], "auto");
  EXPECT_EQ(kelmora::json::dump(answer["quality"]),
            R"({"bitsPerPixel":4,"fps":30,"maxEdge":1440,"minBitrate":3000000,"profile":"custom","videoCodec":"auto"})");
  std::vector<std::string> ids;
  for (const auto& p : answer["profiles"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"full", "balanced", "smooth", "economy", "low", "tiny"}));
  EXPECT_EQ(kelmora::json::dump(answer["profiles"][0]),
            R"({"bitsPerPixel":4,"fps":60,"id":"full","label":"Full","maxEdge":4096,"minBitrate":12000000})");
  // Keys of the assembled answer come out in ascending order.
  EXPECT_EQ(kelmora::json::dump(answer).substr(0, 7), R"({"ok":t)");
}

TEST_F(StreamQualityTest, ProfileTakesItsOwnEdgeAndThePayloadsOtherNumbers) {
  // The payload's edge of 720 loses to the profile's 4096, while in the next step its fps of 24
  // wins and the bitrate stays at the profile's 4000000.
  auto smooth = apply(R"({"profile":"smooth","maxEdge":720})")["quality"];
  EXPECT_EQ(smooth["maxEdge"], 4096);
  EXPECT_EQ(smooth["profile"], "smooth");

  auto slower = apply(R"({"profile":" smooth ","fps":24})")["quality"];
  EXPECT_EQ(slower["fps"], 24);
  EXPECT_EQ(slower["minBitrate"], 4000000);
  EXPECT_EQ(slower["profile"], "smooth");
  EXPECT_EQ(env::get("KELMORA_LOCAL_STREAM_FPS"), "24");
  EXPECT_EQ(env::get("KELMORA_STREAM_QUALITY_PROFILE"), "smooth");

  // Not listed, still accepted.
  EXPECT_EQ(apply(R"({"profile":"ci-software"})")["quality"]["maxEdge"], 960);
}

TEST_F(StreamQualityTest, WithoutAProfileNumbersStartFromTheBaseValuesNotTheOnesInForce) {
  apply(R"({"profile":"full"})");
  // After "full" the edge in force is 4096, yet a payload with only fps yields 1440 and 3000000,
  // which are the base values.
  auto custom = apply(R"({"fps":60})")["quality"];
  EXPECT_EQ(kelmora::json::dump(custom),
            R"({"bitsPerPixel":4,"fps":60,"maxEdge":1440,"minBitrate":3000000,"profile":"custom","videoCodec":"auto"})");

  // A payload naming only a codec resets the numbers too: fps goes from the 60 set above back to
  // 30. The codec name is trimmed and lowercased before it is stored.
  auto codec = apply(R"({"videoCodec":" Software "})");
  EXPECT_EQ(codec["videoCodec"], "software");
  EXPECT_EQ(codec["quality"]["fps"], 30);
  EXPECT_EQ(env::get("KELMORA_VIDEO_CODEC"), "software");

  // "custom" is written even when the numbers equal a profile's.
  auto low = apply(R"({"maxEdge":720,"minBitrate":2000000,"bitsPerPixel":5})")["quality"];
  EXPECT_EQ(low["profile"], "custom");
}

TEST_F(StreamQualityTest, ValuesOutsideTheirRangesAreClamped) {
  // Each case sends one number just or far outside its range and expects the nearest bound: 1 to
  // 10 bits per pixel, edge 320 to 4096, bitrate 200000 to 60000000, fps 10 to 240. The last fps
  // is the largest 32-bit value, which must clamp and not wrap.
  struct Case {
    const char* json;
    const char* key;
    std::uint32_t stored;
  } cases[] = {
      {R"({"bitsPerPixel":0})", "bitsPerPixel", 1},     {R"({"bitsPerPixel":11})", "bitsPerPixel", 10},
      {R"({"maxEdge":100})", "maxEdge", 320},           {R"({"maxEdge":5000})", "maxEdge", 4096},
      {R"({"minBitrate":100000000})", "minBitrate", 60000000}, {R"({"minBitrate":1})", "minBitrate", 200000},
      {R"({"fps":0})", "fps", 10},                      {R"({"fps":4294967295})", "fps", 240},
  };
  // The cases share one state but do not affect each other, because a payload without a profile
  // starts from the base values.
  for (const auto& c : cases) EXPECT_EQ(apply(c.json)["quality"][c.key], c.stored) << c.json;
}

TEST_F(StreamQualityTest, UnknownCodecOrProfileIsRefusedBeforeAnythingIsWritten) {
  EXPECT_EQ(refusal(R"({"videoCodec":"h265"})"), "Unknown video codec `h265`.");
  // Profile names are trimmed but case-sensitive, so "Smooth" is unknown although "smooth" exists.
  // The message quotes the trimmed text in its original case.
  EXPECT_EQ(refusal(R"({"profile":"  Smooth "})"), "Unknown stream quality profile `Smooth`.");
  // Both names are bad here, and the codec's message shows that the codec is checked first.
  EXPECT_EQ(refusal(R"({"profile":"nope","videoCodec":" HEVC "})"), "Unknown video codec `HEVC`.");
  auto error = apply_stream_quality_payload(state_, payload(R"({"profile":"x"})"));
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().kind(), error::AppError::Kind::BadRequest);
}

TEST_F(StreamQualityTest, NothingToDoAndRepeatsOfTheSettingsInForceWriteNothing) {
  // An empty object, blank strings and null all count as nothing given, so the answer equals a
  // plain read of the state.
  for (auto json : {"{}", R"({"profile":"","videoCodec":" "})", R"({"profile":null})"}) {
    auto before = *env::snapshot();
    EXPECT_EQ(apply(json), stream_quality_response(state_)) << json;
    EXPECT_EQ(*env::snapshot(), before) << json;
  }

  apply(R"({"profile":"balanced","videoCodec":"hardware"})");
  // This keeps the snapshot handle itself, not a copy of its contents. Comparing handles catches a
  // rewrite even when the new values are equal.
  auto snapshot = env::snapshot();
  // Leaving out the codec keeps the one in force, so this is a repeat as well.
  apply(R"({"profile":"balanced"})");
  apply(R"({"profile":"balanced","videoCodec":"HARDWARE"})");
  EXPECT_EQ(env::snapshot(), snapshot) << "a repeat replaced the settings";

  // The profile is unchanged, but a different codec alone is enough to replace the settings.
  apply(R"({"profile":"balanced","videoCodec":"software"})");
  EXPECT_NE(env::snapshot(), snapshot);
}

TEST_F(StreamQualityTest, ActiveCodecFallsBackToTheConfiguration) {
  AppState software = AppState::create(test_config("software"));
  EXPECT_EQ(stream_quality_response(software)["videoCodec"], "software");
  // "h264" is not a recognised codec setting, so the configured "software" still applies. A
  // recognised one, "Hardware" below, overrides the configuration and is reported in lower case.
  env::set("KELMORA_VIDEO_CODEC", "h264");
  EXPECT_EQ(stream_quality_response(software)["videoCodec"], "software");
  env::set("KELMORA_VIDEO_CODEC", "Hardware");
  EXPECT_EQ(stream_quality_response(software)["videoCodec"], "hardware");
}

TEST_F(StreamQualityTest, LimitsReadNothingAndWriteNothing) {
  // Set to 90 so that a limits calculation that consulted the settings would not return the base
  // 30 expected below.
  env::set("KELMORA_REALTIME_FPS", "90");
  auto before = *env::snapshot();
  auto base = stream_quality_limits_for_payload({});
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base, (StreamQualityLimits{1440, 30, 3000000, 4}));
  // The codec is not checked on this path, so "bogus" passes, while fps 500 still clamps to 240.
  // The other three numbers come from "tiny". An unknown profile is refused here too.
  auto tiny = stream_quality_limits_for_payload(payload(R"({"profile":"tiny","videoCodec":"bogus","fps":500})"));
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny, (StreamQualityLimits{540, 240, 1200000, 4}));
  auto unknown = stream_quality_limits_for_payload(payload(R"({"profile":"huge"})"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown stream quality profile `huge`.");
  EXPECT_EQ(*env::snapshot(), before);
}

TEST(StreamQualityPayloadReader, ObjectOrArrayOfSixWithTypedFields) {
  // The array form has no keys, so position decides the field, and null leaves a field unset.
  auto array = json::read<StreamQualityPayload>(R"(["low", null, 800, 24, null, 3])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->profile, "low");
  EXPECT_EQ(array->max_edge, 800u);
  EXPECT_EQ(array->min_bitrate, std::nullopt);

  // Out-of-range numbers fail here, in the reader, before any clamping: 4294967296 is one past the
  // largest u32. A short array is refused, not padded with unset fields.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"(["low", null, 800])", "invalid length 3, expected struct StreamQualityPayload with 6 elements"},
      {R"({"fps":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"fps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxEdge":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"profile":7})", "invalid type: integer `7`, expected a string"},
      {R"({"fps":1,"fps":2})", "duplicate field `fps`"},
      {R"("low")", "invalid type: string \"low\", expected struct StreamQualityPayload"},
  };
  for (const auto& c : cases) {
    auto read = json::read<StreamQualityPayload>(c.json);
    ASSERT_FALSE(read.ok()) << c.json;
    // Only the start of the message is compared, so text after it does not matter.
    EXPECT_TRUE(read.error().message.starts_with(c.error)) << c.json << ": " << read.error().message;
  }
}

}  // namespace
}  // namespace kelmora::stream_settings
