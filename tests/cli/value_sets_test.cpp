/*
 * Checks the word sets of the enum options in both directions. possible_names and name give the
 * canonical words, while match_value turns a canonical word or an alias into its member, or
 * nullopt. Two separate readers are covered as well: parse_android_gpu_mode trims and ignores
 * case, parse_stream_quality_profile is exact. Name lists are compared as whole strings, so
 * adding, renaming or reordering a member changes the expected texts.
 */
#include "cli/value_sets.hpp"

#include <gtest/gtest.h>

namespace kelmora::cli {
namespace {

TEST(ValueSets, NamesAreListedInDeclarationOrderWithoutAliases) {
  EXPECT_EQ(cli::possible_names<VideoCodecMode>(), "auto, hardware, software");
  EXPECT_EQ(cli::possible_names<AndroidGpuMode>(),
            "auto, host, software, lavapipe, swiftshader, swangle, swiftshader_indirect");
  EXPECT_EQ(cli::possible_names<StreamQualityProfile>(),
            "quality, full, balanced, fast, smooth, economy, low, tiny, ci-software");
  EXPECT_EQ(cli::possible_names<config::ServerKind>(), "launch-agent, workspace, foreground, standalone");
  // Two sets that share names but not their order.
  EXPECT_EQ(cli::possible_names<ListFormat>(), "compact-json, json");
  EXPECT_EQ(cli::possible_names<DescribeFormat>(), "json, compact-json, agent");
  EXPECT_EQ(cli::possible_names<accessibility::AccessibilitySource>(),
            "auto, tesselweaver, react-native, flutter, swiftui, uikit, native-ax, android-uiautomator");
}

TEST(ValueSets, AccessibilitySourcesTakeEveryAlias) {
  using accessibility::AccessibilitySource;
  struct Case {
    const char* word;
    std::optional<AccessibilitySource> expected;
  };
  // The last three words are near misses: case counts, an underscore does not stand in for the
  // hyphen, and "uiautomator" needs its "android-" prefix.
  const Case cases[] = {
      {"tw", AccessibilitySource::Tesselweaver},        {"reactnative", AccessibilitySource::ReactNative},
      {"rn", AccessibilitySource::ReactNative},         {"fl", AccessibilitySource::Flutter},
      {"swift-ui", AccessibilitySource::Swiftui},       {"in-app-inspector", AccessibilitySource::Uikit},
      {"ax", AccessibilitySource::NativeAx},            {"native-accessibility", AccessibilitySource::NativeAx},
      {"android-uiautomator", AccessibilitySource::AndroidUiautomator},
      {"AX", std::nullopt},                             {"native_ax", std::nullopt},
      {"uiautomator", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::match_value<AccessibilitySource>(c.word), c.expected) << c.word;
  EXPECT_EQ(name(AccessibilitySource::NativeAx), "native-ax");
  // The same word is refused by one set and taken by the other, so the template argument decides
  // which words are valid.
  EXPECT_EQ(cli::match_value<ListFormat>("agent"), std::nullopt);
  EXPECT_EQ(cli::match_value<DescribeFormat>("agent"), DescribeFormat::Agent);
}

TEST(ValueSets, MatchingIsExactAndTakesAliases) {
  EXPECT_EQ(cli::match_value<VideoCodecMode>("h264-software"), VideoCodecMode::Software);
  EXPECT_EQ(cli::match_value<VideoCodecMode>("software"), VideoCodecMode::Software);
  EXPECT_EQ(cli::match_value<AndroidGpuMode>("swiftshader-indirect"), AndroidGpuMode::SwiftshaderIndirect);
  EXPECT_EQ(cli::match_value<AndroidGpuMode>("swiftshader_indirect"), AndroidGpuMode::SwiftshaderIndirect);
  EXPECT_EQ(cli::match_value<config::ServerKind>("workspace"), config::ServerKind::Workspace);
  // The alias h264-software exists only with a hyphen; case, a leading blank and the empty word
  // are refused as well.
  for (const char* refused : {"Software", "SOFTWARE", " software", "h264_software", ""})
    EXPECT_EQ(cli::match_value<VideoCodecMode>(refused), std::nullopt) << refused;
  EXPECT_EQ(cli::match_value<AndroidGpuMode>("Host"), std::nullopt);
  EXPECT_EQ(cli::match_value<config::ServerKind>("launch_agent"), std::nullopt);
}

TEST(ValueSets, CanonicalNamesNeverUseAnAlias) {
  EXPECT_EQ(name(VideoCodecMode::Software), "software");
  // This canonical name has an underscore while ci-software has a hyphen, so the separator cannot
  // be derived by one rule for all sets.
  EXPECT_EQ(name(AndroidGpuMode::SwiftshaderIndirect), "swiftshader_indirect");
  EXPECT_EQ(name(AndroidGpuMode::Host), "host");
  EXPECT_EQ(name(StreamQualityProfile::CiSoftware), "ci-software");
  // Every member reads back from its own name.
  for (const auto& member : cli::value_set<StreamQualityProfile>())
    EXPECT_EQ(parse_stream_quality_profile(name(member.value)), member.value);
}

TEST(ValueSets, AndroidGpuModeOfTheDefaultInvocationIsLenient) {
  struct Case {
    const char* text;
    std::optional<AndroidGpuMode> expected;
  };
  // Upper case and outer blanks are forgiven here, though match_value refuses "Host".
  // "SwiftShader-Indirect" then matches the hyphen alias, but a blank between the two words is no
  // separator, and unknown or empty text still gives nullopt.
  const Case cases[] = {
      {"SwiftShader-Indirect", AndroidGpuMode::SwiftshaderIndirect},
      {"  host\t", AndroidGpuMode::Host},
      {"LAVAPIPE", AndroidGpuMode::Lavapipe},
      {"swiftshader_indirect", AndroidGpuMode::SwiftshaderIndirect},
      {"swiftshader indirect", std::nullopt},
      {"gpu", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_android_gpu_mode(c.text), c.expected) << c.text;
}

TEST(ValueSets, StreamQualityProfileIdsMatchExactly) {
  EXPECT_EQ(parse_stream_quality_profile("ci-software"), StreamQualityProfile::CiSoftware);
  // Unlike the GPU mode reader, this one neither trims nor folds case, so "smooth " is refused
  // although "smooth" is a profile.
  for (const char* refused : {"Smooth", "ci_software", " smooth", "smooth ", ""})
    EXPECT_EQ(parse_stream_quality_profile(refused), std::nullopt) << refused;
}

}  // namespace
}  // namespace kelmora::cli
