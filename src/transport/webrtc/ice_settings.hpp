#pragma once
// The stream settings the live stream reads from the settings store at every call.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelmora::transport::webrtc {

//! KELMORA_REALTIME_STREAM trimmed and lower-cased is "1", "on", "yes" or "true".
bool realtime_stream_enabled();

struct ClientIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

//! The ICE servers offered to browsers (KELMORA_WEBRTC_ICE_SERVERS, else KELMORA_DEFAULT_STUN_SERVER).
std::vector<ClientIceServer> client_ice_servers();
nlohmann::json client_ice_server_value(const ClientIceServer& server);

//! "relay" when KELMORA_WEBRTC_ICE_TRANSPORT_POLICY is relay, else "all".
std::string ice_transport_policy_label();

}  // namespace kelmora::transport::webrtc
