#pragma once
// The fixed table of stream-quality profiles and the lookups the start-up roads use.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace kelmora::stream_quality {

struct StreamQualityProfileEntry {
  std::string_view id;
  std::string_view label;
  std::uint32_t max_edge;
  std::uint32_t fps;
  std::uint32_t min_bitrate;
  std::uint32_t bits_per_pixel;
  bool listed;  //!< shown in the `profiles` list of the stream-quality answers
};

//! In the service's order (the order profiles are listed to clients).
extern const std::array<StreamQualityProfileEntry, 9> kStreamQualityProfiles;

//! Exact, case-sensitive lookup.
const StreamQualityProfileEntry* find_stream_quality_profile(std::string_view id);

struct StreamQualityEnv {
  std::string profile;
  std::uint32_t max_edge;
  std::uint32_t fps;
  std::uint32_t min_bitrate;
  std::uint32_t bits_per_pixel;
};

//! The profile's settings, or "Unknown stream quality profile `{}`.".
error::Result<StreamQualityEnv> stream_quality_env_for_profile(std::string_view id);

//! The profile a locally started service gets: the chosen one; otherwise "full", or none
//! when low latency was asked for.
std::optional<std::string> local_stream_quality_profile(bool low_latency, std::optional<std::string_view> chosen);

//! The profile of a simulator exposed to the remote companion service: the chosen one;
//! otherwise "smooth" for the "software" codec choice without low latency, else none.
std::optional<std::string> orvane_stream_quality_profile(std::string_view video_codec, bool low_latency,
                                                         std::optional<std::string_view> chosen);

}  // namespace kelmora::stream_quality
