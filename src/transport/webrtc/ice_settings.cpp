#include "transport/webrtc/ice_settings.hpp"

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "error/result.hpp"
#include "text/ascii.hpp"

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

//! The value unchanged (surrounding white space kept) unless it is blank.
std::optional<std::string> non_blank_setting(const char* name) {
  auto value = env::get_utf8(name);
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return std::string(*value);
}
}  // namespace

bool realtime_stream_enabled() { return env::flag("KELMORA_REALTIME_STREAM"); }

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
  server.username = non_blank_setting("KELMORA_WEBRTC_ICE_USERNAME");
  server.credential = non_blank_setting("KELMORA_WEBRTC_ICE_CREDENTIAL");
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

namespace kelmora::transport::webrtc {
namespace {

//! RFC 3986 unreserved characters pass; every other byte becomes %XX.
std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct BrowserIceUrl {
  std::string scheme;  // "stun", "stuns", "turn", "turns"
  std::string host;    // brackets kept for IPv6
  std::string port;
  std::optional<std::string> transport;
};

//! "scheme:host[:port][?transport=udp|tcp]"; the error is the reason to drop it.
error::Result<BrowserIceUrl, std::string> parse_browser_ice_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string("not a STUN or TURN URL");
  BrowserIceUrl parsed;
  parsed.scheme = text::ascii_lower(url.substr(0, colon));
  if (parsed.scheme != "stun" && parsed.scheme != "stuns" && parsed.scheme != "turn" && parsed.scheme != "turns")
    return std::string("not a STUN or TURN URL");
  auto rest = url.substr(colon + 1);
  if (rest.starts_with("//")) return std::string("not a STUN or TURN URL");
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::string("unreadable host");
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("unreadable host");
      port = after.substr(1);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
    if (host.find(':') != std::string_view::npos) return std::string("unreadable host");
  }
  if (host.empty() || host == "[]" || host.find_first_of("@/ \t") != std::string_view::npos)
    return std::string("unreadable host");
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoul(std::string(port)) == 0 ||
        std::stoul(std::string(port)) > 65535)
      return std::string("unreadable port");
    parsed.port = std::string(port);
  } else {
    parsed.port = parsed.scheme == "turns" || parsed.scheme == "stuns" ? "5349" : "3478";
  }
  parsed.host = std::string(host);
  if (!query.empty()) {
    auto lower = text::ascii_lower(query);
    if (lower == "transport=udp") parsed.transport = "udp";
    else if (lower == "transport=tcp") parsed.transport = "tcp";
    else return std::string("unsupported URL parameters");
    if (parsed.scheme.starts_with("stun")) return std::string("unsupported URL parameters");
  }
  return parsed;
}

}  // namespace

std::vector<PeerIceServer> ice_servers() {
  std::vector<PeerIceServer> out;
  for (auto& server : client_ice_servers())
    out.push_back({std::move(server.urls), server.username.value_or(""), server.credential.value_or("")});
  return out;
}

IceTransportPolicy ice_transport_policy() {
  return ice_transport_policy_label() == "relay" ? IceTransportPolicy::relay : IceTransportPolicy::all;
}

WebRtcBinIceServers webrtcbin_ice_servers(const std::vector<PeerIceServer>& servers) {
  WebRtcBinIceServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_browser_ice_url(url);
      if (!parsed) {
        out.dropped.push_back({url, parsed.error()});
        continue;
      }
      if (parsed->scheme == "stuns") {
        out.dropped.push_back({url, "stuns is not supported"});
      } else if (parsed->scheme == "stun") {
        if (out.stun_server) out.dropped.push_back({url, "only one STUN server is used"});
        else out.stun_server = "stun://" + parsed->host + ":" + parsed->port;
      } else if (server.username.empty() || server.credential.empty()) {
        out.dropped.push_back({url, "a TURN server needs a username and a credential"});
      } else {
        auto turn = parsed->scheme + "://" + percent_encode(server.username) + ":" + percent_encode(server.credential) + "@" +
                    parsed->host + ":" + parsed->port;
        if (parsed->transport) turn += "?transport=" + *parsed->transport;
        out.turn_servers.push_back(std::move(turn));
      }
    }
  }
  return out;
}

}  // namespace kelmora::transport::webrtc
