#pragma once
// The stream settings the live stream reads from the settings store at every call.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

//! The peer connection's form of an ICE server: an absent user name or credential is "".
struct PeerIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const PeerIceServer&) const = default;
};

//! `client_ice_servers()` entry by entry in the peer connection's form.
std::vector<PeerIceServer> ice_servers();

enum class IceTransportPolicy { all, relay };

//! relay when the label is "relay", else all.
IceTransportPolicy ice_transport_policy();

//! A browser-form URL the peer connection cannot use, with the reason, for the log.
struct DroppedIceUrl {
  std::string url;
  std::string reason;
  bool operator==(const DroppedIceUrl&) const = default;
};

//! The ICE servers in webrtcbin's form: one "stun://host:port" server and TURN servers as
//! "turn://user:credential@host:port[?transport=udp|tcp]" (or "turns://") with the user name
//! and credential percent-encoded. Only the first STUN URL is used; "stuns:" URLs, TURN URLs
//! without both a user name and a credential, and unreadable URLs are dropped.
struct WebRtcBinIceServers {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
  std::vector<DroppedIceUrl> dropped;
};
WebRtcBinIceServers webrtcbin_ice_servers(const std::vector<PeerIceServer>& servers);

}  // namespace kelmora::transport::webrtc
