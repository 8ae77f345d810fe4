#pragma once
// The stream settings in force, read from the settings store at every call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state_fwd.hpp"

namespace kelmora::stream_settings {

using app_state::AppState;

//! "auto", "hardware" or "software" for a trimmed, case-folded word; none otherwise.
std::optional<std::string> normalize_video_codec(std::string_view text);

//! KELMORA_VIDEO_CODEC when it normalizes, else the configuration's codec.
std::string active_video_codec(const AppState& state);

struct StreamQualityState {
  std::string profile;
  std::string video_codec;
  std::uint32_t max_edge;
  std::uint32_t fps;
  std::uint32_t min_bitrate;
  std::uint32_t bits_per_pixel;
};

StreamQualityState current_stream_quality_state(std::string_view video_codec);
nlohmann::json stream_quality_state_value(const StreamQualityState& state);

}  // namespace kelmora::stream_settings

namespace kelmora::api::routes {
// Callers name these in api::routes.
using stream_settings::active_video_codec;
using stream_settings::current_stream_quality_state;
using stream_settings::stream_quality_state_value;
}  // namespace kelmora::api::routes
