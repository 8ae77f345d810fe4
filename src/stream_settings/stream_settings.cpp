/*
 * Works out the stream settings in force from the environment settings, with the profile table and
 * the configured codec as fallbacks. Nothing is cached, so each call sees the latest values; the
 * codec is resolved separately and handed in by the caller.
 */
#include "stream_settings/stream_settings.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "env/settings.hpp"
#include "stream_quality/profiles.hpp"
#include "text/ascii.hpp"

namespace kelmora::stream_settings {

std::optional<std::string> normalize_video_codec(std::string_view text) {
  auto word = text::ascii_lower(text::trim(text));
  if (word == "auto" || word == "hardware" || word == "software") return word;
  return std::nullopt;
}

std::string active_video_codec(const AppState& state) {
  // An unrecognised setting is treated like an unset one and gives way to the configured codec.
  if (auto value = env::get_utf8("KELMORA_VIDEO_CODEC"))
    if (auto codec = normalize_video_codec(*value)) return *codec;
  return state.config.video_codec;
}

StreamQualityState current_stream_quality_state(std::string_view video_codec) {
  // Starting values only: a known profile replaces all four, and then each number's own setting is
  // consulted, which is how an override on top of a profile shows up.
  std::uint32_t edge = 1440, fps = 30, bitrate = 3000000, bpp = 4;
  auto profile_setting = env::get_utf8("KELMORA_STREAM_QUALITY_PROFILE");
  if (profile_setting) {
    if (const auto* profile = stream_quality::find_stream_quality_profile(text::trim(*profile_setting))) {
      edge = profile->max_edge;
      fps = profile->fps;
      bitrate = profile->min_bitrate;
      bpp = profile->bits_per_pixel;
    }
  }
  StreamQualityState state;
  state.max_edge = env::clamped_number("KELMORA_REALTIME_MAX_EDGE", edge, 320, 4096);
  state.fps = env::clamped_number("KELMORA_REALTIME_FPS", fps, 10, 240);
  state.min_bitrate = env::clamped_number("KELMORA_REALTIME_MIN_BITRATE", bitrate, 200000, 60000000);
  state.bits_per_pixel = env::clamped_number("KELMORA_REALTIME_BITS_PER_PIXEL", bpp, 1, 10);
  // A non-blank name is reported even when no row has it, so a stored "custom" stays "custom" when
  // its numbers equal a row's.
  if (profile_setting && !text::trim(*profile_setting).empty()) {
    state.profile = *profile_setting;
  } else {
    state.profile = "custom";
    // With no name set, the numbers decide: 1080, 30, 3500000 and 6 give "economy". No two rows
    // share all four numbers, so at most one matches and the loop needs no break.
    for (const auto& p : stream_quality::kStreamQualityProfiles)
      if (p.max_edge == state.max_edge && p.fps == state.fps && p.min_bitrate == state.min_bitrate &&
          p.bits_per_pixel == state.bits_per_pixel)
        state.profile = std::string(p.id);
  }
  state.video_codec = std::string(video_codec);
  return state;
}

nlohmann::json stream_quality_state_value(const StreamQualityState& state) {
  return {{"profile", state.profile},         {"videoCodec", state.video_codec}, {"maxEdge", state.max_edge},
          {"fps", state.fps},                 {"minBitrate", state.min_bitrate}, {"bitsPerPixel", state.bits_per_pixel}};
}

}  // namespace kelmora::stream_settings
