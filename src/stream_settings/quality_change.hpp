#pragma once
// Changing and reporting the stream settings: the request format, and the apply operation that
// validates, clamps and writes the settings and rebuilds every live session's encoder.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "json/schema.hpp"
#include "stream_quality/profiles.hpp"

namespace kelmora::stream_settings {

using app_state::AppState;

//! A request to change the stream settings: the body of POST /api/stream-quality, the
//! `streamConfig` of an offer and the `config` of a `streamQuality` data-channel message.
//! Absent and null are the same; a blank profile or codec counts as absent.
struct StreamQualityPayload {
  std::optional<std::string> profile;
  std::optional<std::string> video_codec;
  std::optional<std::uint32_t> max_edge;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> min_bitrate;
  std::optional<std::uint32_t> bits_per_pixel;
};

//! An object of the six fields, or an array of their six values in that order.
const json::Struct<StreamQualityPayload>& json_schema(json::Tag<StreamQualityPayload>);

//! Serializes every change of the stream settings, from the check against the settings in
//! force through the writes and the encoder rebuild. Readers take no lock.
extern std::mutex STREAM_CONFIG_LOCK;

//! The four numbers a payload asks for, each within its range.
struct StreamQualityLimits {
  std::uint32_t max_edge;
  std::uint32_t fps;
  std::uint32_t min_bitrate;
  std::uint32_t bits_per_pixel;
  bool operator==(const StreamQualityLimits&) const = default;
};

//! The profile of an exact id, or BadRequest "Unknown stream quality profile `{}`.".
error::AppResult<const stream_quality::StreamQualityProfileEntry*> stream_quality_profile(std::string_view id);

//! {id, label, maxEdge, fps, minBitrate, bitsPerPixel}.
nlohmann::json stream_quality_profile_value(const stream_quality::StreamQualityProfileEntry& profile);

//! The answer of GET and POST /api/stream-quality: {ok, quality (the settings in force), videoCodec, profiles (the
//! listed ones, in table order)}. Takes no lock.
nlohmann::json stream_quality_response(const AppState& state);

//! Validates and clamps the payload, then, under STREAM_CONFIG_LOCK and only when it differs
//! from the settings in force, writes the settings and reconfigures every live session's
//! encoder. Answers as `stream_quality_response`; BadRequest for an unknown codec or profile.
error::AppResult<nlohmann::json> apply_stream_quality_payload(const AppState& state, const StreamQualityPayload& payload);

//! The numbers the payload asks for (its codec is ignored; an empty payload gives the base
//! values), or the unknown-profile error. Reads and writes no setting.
error::AppResult<StreamQualityLimits> stream_quality_limits_for_payload(const StreamQualityPayload& payload);

}  // namespace kelmora::stream_settings

namespace kelmora::api::routes {
// Callers name these in api::routes.
using stream_settings::STREAM_CONFIG_LOCK;
using stream_settings::StreamQualityPayload;
using stream_settings::apply_stream_quality_payload;
using stream_settings::stream_quality_limits_for_payload;
}  // namespace kelmora::api::routes
