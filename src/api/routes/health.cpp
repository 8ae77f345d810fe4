/*
 * Gathers the service's configuration, stream settings and WebRTC settings into one JSON object
 * and answers with it. The handler holds no state: the report is put together from the AppState,
 * the environment and the clock at each request.
 */
#include "api/routes/health.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

#include "json/text.hpp"
#include "stream_settings/stream_settings.hpp"
#include "auth/token.hpp"
#include "env/settings.hpp"
#include "text/ascii.hpp"
#include "transport/webrtc/ice_settings.hpp"

namespace kelmora::api::routes {

std::string android_gpu_mode_in_force() {
  static constexpr std::array<std::string_view, 7> modes = {"auto",  "host",     "swangle", "swiftshader",
                                                            "swiftshader_indirect", "software", "lavapipe"};
  if (auto value = env::get_utf8("KELMORA_ANDROID_GPU")) {
    // Case, outer blanks and dashes do not matter: " SwiftShader-Indirect " becomes
    // "swiftshader_indirect" and matches. The normalized word is returned, not the raw setting,
    // and an unknown word ends at the same default as an unset one.
    auto word = text::ascii_lower(text::trim(*value));
    for (auto& c : word)
      if (c == '-') c = '_';
    for (auto mode : modes)
      if (word == mode) return word;
  }
  return "host";
}

nlohmann::json health_report(const AppState& state) {
  const auto& config = state.config;
  // Read once and used for both `streamQuality` and `videoCodec`, so the two fields of one report
  // agree.
  auto codec = active_video_codec(state);
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Seconds with a fraction: 1500000000 ns gives 1.5. A clock set before 1970 gives 0 instead of a
  // negative time.
  double timestamp =
      since_epoch.count() < 0 ? 0.0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1e9;
  nlohmann::json ice = nlohmann::json::array();
  for (const auto& server : transport::webrtc::client_ice_servers())
    ice.push_back(transport::webrtc::client_ice_server_value(server));
  return {
      {"advertiseHost", config.advertise_host},
      {"androidGpu", android_gpu_mode_in_force()},
      {"hostId", config.host_id},
      {"hostName", config.host_name},
      {"httpPort", config.port},
      {"localStreamFps", env::clamped_number("KELMORA_LOCAL_STREAM_FPS", 60, 15, 240)},
      {"lowLatency", config.low_latency},
      {"ok", true},
      {"realtimeStream", transport::webrtc::realtime_stream_enabled()},
      {"serverId", auth::server_identity_for_token(config.access_token)},
      {"serverKind", config::server_kind_label(config.server_kind)},
      {"streamQuality", stream_quality_state_value(current_stream_quality_state(codec))},
      {"timestamp", timestamp},
      {"videoCodec", codec},
      {"webRtc", {{"iceServers", std::move(ice)}, {"iceTransportPolicy", transport::webrtc::ice_transport_policy_label()}}},
  };
}

void health(const AppState& state, http::Request, http::Responder respond) {
  // The host texts come from flags and the host's name: bytes that are not UTF-8 read as U+FFFD.
  respond(http::Response::json(200, json::dump(health_report(state), json::InvalidUtf8::replace)));
}

}  // namespace kelmora::api::routes
