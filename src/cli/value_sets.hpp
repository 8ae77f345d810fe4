#pragma once
// The closed value sets of the command line. Each member has one name, shown in help and in
// errors, and may have further accepted words (aliases) that are never shown. Matching is
// exact, case included; members keep their declaration order everywhere.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessibility/source.hpp"
#include "config/config.hpp"

namespace kelmora::cli {

enum class VideoCodecMode { Auto, Hardware, Software };

enum class AndroidGpuMode { Auto, Host, Software, Lavapipe, Swiftshader, Swangle, SwiftshaderIndirect };

enum class StreamQualityProfile { Quality, Full, Balanced, Fast, Smooth, Economy, Low, Tiny, CiSoftware };

//! `list --format`.
enum class ListFormat { CompactJson, Json };

//! `describe --format`: shares two names with `ListFormat`, not their order.
enum class DescribeFormat { Json, CompactJson, Agent };

//! Canonical names: "auto", "swiftshader_indirect", "ci-software", …
std::string_view name(VideoCodecMode mode);
std::string_view name(AndroidGpuMode mode);
std::string_view name(StreamQualityProfile profile);
std::string_view name(ListFormat format);
std::string_view name(DescribeFormat format);
std::string_view name(accessibility::AccessibilitySource source);

//! Lenient reading of the default invocation: trimmed, ASCII letters lower-cased, every "-"
//! read as "_", then exactly one of the seven names.
std::optional<AndroidGpuMode> parse_android_gpu_mode(std::string_view text);

//! The profile whose id equals `text` exactly.
std::optional<StreamQualityProfile> parse_stream_quality_profile(std::string_view text);

//! One member of a value set as the parser describes it. No member of these sets has a help
//! text or is hidden, so neither is modelled.
struct PossibleValue {
  std::string_view name;
  std::vector<std::string_view> aliases;
};

template <class E>
struct ValueSetMember {
  E value;
  PossibleValue possible;
};

//! The members of a value set in declaration order; defined for VideoCodecMode,
//! AndroidGpuMode, StreamQualityProfile, config::ServerKind, ListFormat, DescribeFormat and
//! accessibility::AccessibilitySource.
template <class E>
const std::vector<ValueSetMember<E>>& value_set();

template <>
const std::vector<ValueSetMember<VideoCodecMode>>& value_set<VideoCodecMode>();
template <>
const std::vector<ValueSetMember<AndroidGpuMode>>& value_set<AndroidGpuMode>();
template <>
const std::vector<ValueSetMember<StreamQualityProfile>>& value_set<StreamQualityProfile>();
template <>
const std::vector<ValueSetMember<config::ServerKind>>& value_set<config::ServerKind>();
template <>
const std::vector<ValueSetMember<ListFormat>>& value_set<ListFormat>();
template <>
const std::vector<ValueSetMember<DescribeFormat>>& value_set<DescribeFormat>();
template <>
const std::vector<ValueSetMember<accessibility::AccessibilitySource>>& value_set<accessibility::AccessibilitySource>();

//! The word equal to a member's name or to one of its aliases, exactly.
template <class E>
std::optional<E> match_value(std::string_view word) {
  for (const auto& member : value_set<E>()) {
    if (member.possible.name == word) return member.value;
    for (auto alias : member.possible.aliases)
      if (alias == word) return member.value;
  }
  return std::nullopt;
}

//! The name of a member's possible value, never an alias.
template <class E>
std::string_view member_name(E value) {
  for (const auto& member : value_set<E>())
    if (member.value == value) return member.possible.name;
  return {};
}

//! "auto, hardware, software": the names, in order, without aliases.
template <class E>
std::string possible_names() {
  std::string out;
  for (const auto& member : value_set<E>()) {
    if (!out.empty()) out += ", ";
    out += member.possible.name;
  }
  return out;
}

}  // namespace kelmora::cli
