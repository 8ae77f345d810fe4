/*
 * Finds stream profiles by scanning a fixed table by id and copies a row's numbers into start-up
 * settings. The two chooser functions return ids only and never consult the table, so an unknown
 * chosen id passes through them and fails only when its settings are looked up.
 */
#include "stream_quality/profiles.hpp"

#include <fmt/format.h>

namespace kelmora::stream_quality {

const std::array<StreamQualityProfileEntry, 9> kStreamQualityProfiles = {{
    {"ci-software", "CI Software", 960, 24, 1200000, 2, false},
    {"quality", "Quality", 4096, 60, 60000000, 10, false},
    {"full", "Full", 4096, 60, 12000000, 4, true},
    {"balanced", "Balanced", 1280, 60, 6000000, 5, true},
    {"fast", "Fast", 960, 30, 2500000, 3, false},
    {"smooth", "Smooth", 4096, 60, 4000000, 5, true},
    {"economy", "Economy", 1080, 30, 3500000, 6, true},
    {"low", "Low", 720, 30, 2000000, 5, true},
    {"tiny", "Tiny", 540, 30, 1200000, 4, true},
}};

// The pointer leads into the constant table, so it stays valid after the call and must not be
// freed; an unknown id gives null.
const StreamQualityProfileEntry* find_stream_quality_profile(std::string_view id) {
  for (const auto& profile : kStreamQualityProfiles)
    if (profile.id == id) return &profile;
  return nullptr;
}

error::Result<StreamQualityEnv> stream_quality_env_for_profile(std::string_view id) {
  const auto* profile = find_stream_quality_profile(id);
  if (profile == nullptr) return error::Error(fmt::format("Unknown stream quality profile `{}`.", id));
  return StreamQualityEnv{std::string(profile->id), profile->max_edge, profile->fps, profile->min_bitrate,
                          profile->bits_per_pixel};
}

// A chosen id wins even when low latency is asked for, and it is not checked here.
std::optional<std::string> local_stream_quality_profile(bool low_latency, std::optional<std::string_view> chosen) {
  if (chosen) return std::string(*chosen);
  if (low_latency) return std::nullopt;
  return "full";
}

std::optional<std::string> orvane_stream_quality_profile(std::string_view video_codec, bool low_latency,
                                                         std::optional<std::string_view> chosen) {
  if (chosen) return std::string(*chosen);
  // The comparison is exact, so "Software" or a padded name gives none.
  if (video_codec == "software" && !low_latency) return std::string("smooth");
  return std::nullopt;
}

}  // namespace kelmora::stream_quality
