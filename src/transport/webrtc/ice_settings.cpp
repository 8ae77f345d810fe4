#include "transport/webrtc/ice_settings.hpp"

#include "env/settings.hpp"
#include "text/trim.hpp"

namespace kelmora::transport::webrtc {
namespace {
// The default STUN server is a setting; it is only offered to browsers, never contacted here.
constexpr const char* kDefaultStunServer = "stun:stun.l.google.com:19302";

std::optional<std::string> trimmed_setting(const char* name) {
  auto value = env::get_utf8(name);
  if (!value) return std::nullopt;
  auto trimmed = std::string(text::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}
}  // namespace

bool realtime_stream_enabled() {
  auto value = env::get_utf8("KELMORA_REALTIME_STREAM");
  if (!value) return false;
  auto word = text::ascii_lower(text::trim(*value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::vector<ClientIceServer> client_ice_servers() {
  ClientIceServer server;
  if (auto list = env::get_utf8("KELMORA_WEBRTC_ICE_SERVERS")) {
    std::string_view rest = *list;
    while (true) {
      auto comma = rest.find(',');
      auto entry = text::trim(rest.substr(0, comma));
      if (!entry.empty()) server.urls.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (server.urls.empty()) server.urls.emplace_back(trimmed_setting("KELMORA_DEFAULT_STUN_SERVER").value_or(kDefaultStunServer));
  server.username = trimmed_setting("KELMORA_WEBRTC_ICE_USERNAME");
  server.credential = trimmed_setting("KELMORA_WEBRTC_ICE_CREDENTIAL");
  return {server};
}

nlohmann::json client_ice_server_value(const ClientIceServer& server) {
  nlohmann::json value = {{"urls", server.urls}};
  if (server.username) value["username"] = *server.username;
  if (server.credential) value["credential"] = *server.credential;
  return value;
}

std::string ice_transport_policy_label() {
  auto value = env::get_utf8("KELMORA_WEBRTC_ICE_TRANSPORT_POLICY");
  if (value && text::ascii_lower(text::trim(*value)) == "relay") return "relay";
  return "all";
}

}  // namespace kelmora::transport::webrtc
