/*
 * Holds one table per value set of the command line and the lookups built on them. Each value_set
 * specialisation builds its table on the first call and returns a reference to that same static
 * object from then on, so names handed out as views stay usable. Table order is what
 * possible_names prints, and the shared templates match_value and member_name scan the same rows.
 * A new enumerator therefore needs a row here: without one it cannot be matched and its name comes
 * back empty.
 */
#include "cli/value_sets.hpp"

#include "text/ascii.hpp"

namespace kelmora::cli {

template <>
const std::vector<ValueSetMember<VideoCodecMode>>& value_set<VideoCodecMode>() {
  // match_value also reads "h264-software" as Software, but possible_names gives only "auto,
  // hardware, software".
  static const std::vector<ValueSetMember<VideoCodecMode>> members{
      {VideoCodecMode::Auto, {"auto", {}}},
      {VideoCodecMode::Hardware, {"hardware", {}}},
      {VideoCodecMode::Software, {"software", {"h264-software"}}},
  };
  return members;
}

template <>
const std::vector<ValueSetMember<AndroidGpuMode>>& value_set<AndroidGpuMode>() {
  // The hyphenated alias serves match_value, which compares words exactly. parse_android_gpu_mode
  // does not look at aliases and gets the same result by rewriting hyphens.
  static const std::vector<ValueSetMember<AndroidGpuMode>> members{
      {AndroidGpuMode::Auto, {"auto", {}}},
      {AndroidGpuMode::Host, {"host", {}}},
      {AndroidGpuMode::Software, {"software", {}}},
      {AndroidGpuMode::Lavapipe, {"lavapipe", {}}},
      {AndroidGpuMode::Swiftshader, {"swiftshader", {}}},
      {AndroidGpuMode::Swangle, {"swangle", {}}},
      {AndroidGpuMode::SwiftshaderIndirect, {"swiftshader_indirect", {"swiftshader-indirect"}}},
  };
  return members;
}

template <>
const std::vector<ValueSetMember<StreamQualityProfile>>& value_set<StreamQualityProfile>() {
  static const std::vector<ValueSetMember<StreamQualityProfile>> members{
      {StreamQualityProfile::Quality, {"quality", {}}},
      {StreamQualityProfile::Full, {"full", {}}},
      {StreamQualityProfile::Balanced, {"balanced", {}}},
      {StreamQualityProfile::Fast, {"fast", {}}},
      {StreamQualityProfile::Smooth, {"smooth", {}}},
      {StreamQualityProfile::Economy, {"economy", {}}},
      {StreamQualityProfile::Low, {"low", {}}},
      {StreamQualityProfile::Tiny, {"tiny", {}}},
      {StreamQualityProfile::CiSoftware, {"ci-software", {}}},
  };
  return members;
}

template <>
const std::vector<ValueSetMember<config::ServerKind>>& value_set<config::ServerKind>() {
  // The words belong to the service's own settings; only the order is ours.
  static const std::vector<ValueSetMember<config::ServerKind>> members = [] {
    std::vector<ValueSetMember<config::ServerKind>> out;
    // Listed by hand: a kind left out here would be missing from help, matching and member_name
    // alike.
    for (auto kind : {config::ServerKind::LaunchAgent, config::ServerKind::Workspace, config::ServerKind::Foreground,
                      config::ServerKind::Standalone})
      out.push_back({kind, {config::server_kind_word(kind), {}}});
    return out;
  }();
  return members;
}

template <>
const std::vector<ValueSetMember<ListFormat>>& value_set<ListFormat>() {
  // The first row is the first name shown, so the order differs on purpose from the describe table
  // below, which starts with "json".
  static const std::vector<ValueSetMember<ListFormat>> members{
      {ListFormat::CompactJson, {"compact-json", {}}},
      {ListFormat::Json, {"json", {}}},
  };
  return members;
}

template <>
const std::vector<ValueSetMember<DescribeFormat>>& value_set<DescribeFormat>() {
  static const std::vector<ValueSetMember<DescribeFormat>> members{
      {DescribeFormat::Json, {"json", {}}},
      {DescribeFormat::CompactJson, {"compact-json", {}}},
      {DescribeFormat::Agent, {"agent", {}}},
  };
  return members;
}

template <>
const std::vector<ValueSetMember<accessibility::AccessibilitySource>>& value_set<accessibility::AccessibilitySource>() {
  // The accessibility module owns the names and their order.
  static const std::vector<ValueSetMember<accessibility::AccessibilitySource>> members = [] {
    std::vector<ValueSetMember<accessibility::AccessibilitySource>> out;
    for (auto source : accessibility::kAccessibilitySources) {
      // Aliases come along with the name, so match_value accepts them although possible_names does
      // not print them.
      const auto& names = accessibility::to_possible_value(source);
      out.push_back({source, {names.name, names.aliases}});
    }
    return out;
  }();
  return members;
}

std::string_view name(ListFormat format) { return cli::member_name(format); }
std::string_view name(DescribeFormat format) { return cli::member_name(format); }
std::string_view name(accessibility::AccessibilitySource source) { return cli::member_name(source); }
std::string_view name(VideoCodecMode mode) { return cli::member_name(mode); }
std::string_view name(AndroidGpuMode mode) { return cli::member_name(mode); }
std::string_view name(StreamQualityProfile profile) { return cli::member_name(profile); }

std::optional<AndroidGpuMode> parse_android_gpu_mode(std::string_view text) {
  std::string word = text::ascii_lower(text::trim(text));
  // " SwiftShader-Indirect " becomes "swiftshader_indirect" and matches. Since no hyphen survives
  // this loop, a canonical name containing one could never be found here.
  for (auto& c : word)
    if (c == '-') c = '_';
  for (const auto& member : cli::value_set<AndroidGpuMode>())
    if (member.possible.name == word) return member.value;
  return std::nullopt;
}

std::optional<StreamQualityProfile> parse_stream_quality_profile(std::string_view text) {
  // No trimming or case folding, unlike the GPU mode: "Fast" gives none. Only names are compared,
  // so an alias added to this table would not be accepted here.
  for (const auto& member : cli::value_set<StreamQualityProfile>())
    if (member.possible.name == text) return member.value;
  return std::nullopt;
}

}  // namespace kelmora::cli
