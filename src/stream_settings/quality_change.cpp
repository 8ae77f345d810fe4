/*
 * Turns a request for new stream settings into a profile name and four bounded numbers, and puts
 * them in force when they differ from the current ones. Requests pass through one shared step that
 * picks the starting values and clamps them; applying then takes the lock, compares, writes the
 * settings and has the registry reconfigure the encoders. The answer is built by reading the
 * settings back, so it reports what is in force rather than echoing the request.
 */
#include "stream_settings/quality_change.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "simulators/registry.hpp"
#include "stream_settings/stream_settings.hpp"
#include "env/settings.hpp"
#include "text/utf8.hpp"

namespace kelmora::stream_settings {

// Not recursive: a thread that already holds it must not call apply_stream_quality_payload, which
// locks it again.
std::mutex STREAM_CONFIG_LOCK;

namespace {

// The same numbers current_stream_quality_state starts from when no known profile is set; change
// both together, or a request and the report would disagree on the defaults.
constexpr StreamQualityLimits kBase{1440, 30, 3000000, 4};

std::uint32_t clamp(std::uint32_t value, std::uint32_t min, std::uint32_t max) {
  return value < min ? min : value > max ? max : value;
}

// The payload's text field trimmed, or none when it is absent or blank.
std::optional<std::string_view> given(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  // The result is a view into the payload's own string, so the payload must outlive it.
  auto trimmed = text::trim_unicode(*field);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

struct Requested {
  std::string profile;  // the profile id, or "custom"
  StreamQualityLimits limits;
};

// Steps shared by apply and the limits: the profile lookup and the clamped numbers.
error::AppResult<Requested> requested_settings(const StreamQualityPayload& payload) {
  // Numbers left out come from the profile or from kBase, never from the settings in force: fps 60
  // alone asks for edge 1440, fps 60, bitrate 3000000 and 4 bits per pixel, named "custom".
  Requested out{"custom", kBase};
  if (auto id = given(payload.profile)) {
    auto profile = stream_quality_profile(*id);
    if (!profile.ok()) return std::move(profile).error();
    const auto& p = **profile;
    // The name stays the profile's even when other fields override its numbers: "tiny" with fps 5
    // gives edge 540, fps 10 after clamping, bitrate 1200000 and 4 bits per pixel, still named
    // "tiny".
    out.profile = std::string(p.id);
    out.limits = {p.max_edge, p.fps, p.min_bitrate, p.bits_per_pixel};
  } else if (payload.max_edge) {
    out.limits.max_edge = *payload.max_edge;
  }
  auto& l = out.limits;
  l.max_edge = clamp(l.max_edge, 320, 4096);
  l.fps = clamp(payload.fps.value_or(l.fps), 10, 240);
  l.min_bitrate = clamp(payload.min_bitrate.value_or(l.min_bitrate), 200000, 60000000);
  l.bits_per_pixel = clamp(payload.bits_per_pixel.value_or(l.bits_per_pixel), 1, 10);
  return out;
}

}  // namespace

const json::Struct<StreamQualityPayload>& json_schema(json::Tag<StreamQualityPayload>) {
  // Built once, on the first call, and shared afterwards. The order of the fields is also the
  // order of values in the array form, so moving one changes what array senders mean.
  static const auto schema = json::Struct<StreamQualityPayload>("StreamQualityPayload")
                                 .optional("profile", &StreamQualityPayload::profile)
                                 .optional("videoCodec", &StreamQualityPayload::video_codec)
                                 .optional("maxEdge", &StreamQualityPayload::max_edge)
                                 .optional("fps", &StreamQualityPayload::fps)
                                 .optional("minBitrate", &StreamQualityPayload::min_bitrate)
                                 .optional("bitsPerPixel", &StreamQualityPayload::bits_per_pixel)
                                 .allow_array();
  return schema;
}

error::AppResult<const stream_quality::StreamQualityProfileEntry*> stream_quality_profile(std::string_view id) {
  if (const auto* profile = stream_quality::find_stream_quality_profile(id)) return profile;
  return error::AppError::bad_request(fmt::format("Unknown stream quality profile `{}`.", id));
}

nlohmann::json stream_quality_profile_value(const stream_quality::StreamQualityProfileEntry& profile) {
  return {{"id", profile.id},   {"label", profile.label},           {"maxEdge", profile.max_edge},
          {"fps", profile.fps}, {"minBitrate", profile.min_bitrate}, {"bitsPerPixel", profile.bits_per_pixel}};
}

nlohmann::json stream_quality_response(const AppState& state) {
  // Read once, so both codec fields of the answer agree even if the setting changes meanwhile.
  auto codec = active_video_codec(state);
  auto profiles = nlohmann::json::array();
  // Unlisted rows such as "fast" are left out here but can still be requested by id.
  for (const auto& profile : stream_quality::kStreamQualityProfiles)
    if (profile.listed) profiles.push_back(stream_quality_profile_value(profile));
  return {{"ok", true},
          {"quality", stream_quality_state_value(current_stream_quality_state(codec))},
          {"videoCodec", codec},
          {"profiles", std::move(profiles)}};
}

error::AppResult<StreamQualityLimits> stream_quality_limits_for_payload(const StreamQualityPayload& payload) {
  auto settings = requested_settings(payload);
  if (!settings.ok()) return std::move(settings).error();
  return settings->limits;
}

error::AppResult<nlohmann::json> apply_stream_quality_payload(const AppState& state, const StreamQualityPayload& payload) {
  auto codec_text = given(payload.video_codec);
  // Without this early answer an empty payload would be filled from kBase and would overwrite the
  // settings in force.
  if (!given(payload.profile) && !codec_text && !payload.max_edge && !payload.fps && !payload.min_bitrate &&
      !payload.bits_per_pixel)
    return stream_quality_response(state);

  // Validation comes before the lock: a refused payload never holds it and writes nothing.
  std::optional<std::string> codec;
  if (codec_text) {
    codec = normalize_video_codec(*codec_text);
    if (!codec) return error::AppError::bad_request(fmt::format("Unknown video codec `{}`.", *codec_text));
  }
  auto settings = requested_settings(payload);
  if (!settings.ok()) return std::move(settings).error();
  const auto& [name, limits] = *settings;

  std::lock_guard lock(STREAM_CONFIG_LOCK);
  auto current = current_stream_quality_state(active_video_codec(state));
  // The name counts too: equal numbers under another profile name are still written. An absent
  // codec is neither compared here nor written below, so it stays as it is.
  bool same = limits == StreamQualityLimits{current.max_edge, current.fps, current.min_bitrate, current.bits_per_pixel} &&
              name == current.profile && (!codec || *codec == current.video_codec);
  if (same) return stream_quality_response(state);

  // One snapshot: encoders reading the settings see the whole change or none of it.
  std::vector<std::pair<std::string, std::string>> values = {
      {"KELMORA_REALTIME_MAX_EDGE", std::to_string(limits.max_edge)},
      {"KELMORA_REALTIME_FPS", std::to_string(limits.fps)},
      {"KELMORA_LOCAL_STREAM_FPS", std::to_string(limits.fps)},
      {"KELMORA_REALTIME_MIN_BITRATE", std::to_string(limits.min_bitrate)},
      {"KELMORA_REALTIME_BITS_PER_PIXEL", std::to_string(limits.bits_per_pixel)},
      {"KELMORA_STREAM_QUALITY_PROFILE", name},
  };
  if (codec) values.emplace_back("KELMORA_VIDEO_CODEC", *codec);
  env::set_all(values);
  // Must follow the write, so that encoders reconfigured now find the new values. The lock is held
  // until the answer is built, so no other apply can slip in between.
  state.registry.reconfigure_video_encoders();
  return stream_quality_response(state);
}

}  // namespace kelmora::stream_settings
