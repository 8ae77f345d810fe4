/*
 * Turns app records and upstream page records into DevTools targets, and targets into JSON. The
 * three builders follow one order: the id comes first, the socket path is made from the id, the
 * socket URL from the path and the origin, and the front-end URL from the socket URL. For Metro
 * the front-end URL also takes over the upstream page's path and query. The query helpers split
 * the text as written and decode only the socket URL nested in a "ws" or "wss" parameter.
 */
#include "devtools/targets.hpp"

#include <initializer_list>
#include <set>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

// Ends in "ws=" so that the socket value can be appended directly.
constexpr std::string_view kFrontendPage = "/chrome-devtools-ui/inspector.html?ws=";
constexpr std::string_view kFuseboxPath = "/debugger-frontend/rn_fusebox.html";

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The "&"-separated parts of a query, empty ones included.
std::vector<std::string_view> query_parts(std::string_view query) {
  // "a&&b" gives "a", "" and "b", and an empty query gives one empty part, so the list is never
  // empty. The parts are views into the caller's text and must not outlive it.
  std::vector<std::string_view> parts;
  while (true) {
    const auto amp = query.find('&');
    parts.push_back(query.substr(0, amp));
    if (amp == std::string_view::npos) return parts;
    query.remove_prefix(amp + 1);
  }
}

// (key, value) of a part split at its first "="; none for a part without one.
std::optional<std::pair<std::string_view, std::string_view>> split_parameter(std::string_view part) {
  // Later "=" signs belong to the value: "a=b=c" gives "a" and "b=c".
  const auto eq = part.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{part.substr(0, eq), part.substr(eq + 1)};
}

// The parts of `query` but its access-token parameters.
std::vector<std::string_view> without_token_parameters(std::string_view query) {
  std::vector<std::string_view> kept;
  for (const auto part : query_parts(query)) {
    const auto parameter = split_parameter(part);
    // A part without "=" is compared as a whole, so a bare "kelmoraToken" is dropped as well.
    if ((parameter ? parameter->first : part) != "kelmoraToken") kept.push_back(part);
  }
  return kept;
}

// The parts joined by "&".
template <class Parts>
std::string joined(const Parts& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '&';
    out += parts[i];
  }
  return out;
}

// The text of the first of `keys` that has one.
std::optional<std::string> first_key_text(const nlohmann::json& record, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the order of preference. A key with blank text or a value that is no
  // string is passed over.
  for (const auto key : keys)
    if (auto found = key_text(record, key)) return found;
  return std::nullopt;
}

// Takes a whole code point, which `std::isalnum` could not: its argument must fit an unsigned
// char, and its answer depends on the locale.
bool is_ascii_alphanumeric(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The front-end page path of a Metro page's own front-end URL, and Metro's query after "?".
std::string metro_frontend_url(std::uint16_t port, const nlohmann::json& upstream, std::string_view ws_value) {
  // The fallback for an upstream record without a front-end URL, or with one whose path is not
  // accepted below.
  std::string path(kFuseboxPath);
  std::optional<std::string> query;
  if (const auto frontend = key_text(upstream, "devtoolsFrontendUrl")) {
    const std::string_view url = *frontend;
    const auto question = url.find('?');
    std::optional<std::string_view> candidate = url.substr(0, question);
    for (std::string_view scheme : {"http://", "https://"}) {
      if (!candidate->starts_with(scheme)) continue;
      const std::string_view rest = candidate->substr(scheme.size());
      const auto slash = rest.find('/');
      candidate = slash == std::string_view::npos ? std::nullopt : std::optional(rest.substr(slash));
      break;
    }
    if (candidate && (candidate->starts_with("/debugger-frontend/") || candidate->starts_with("/rozenite/")))
      path = std::string(*candidate);
    // The query is kept even when the path was not accepted and the fallback page is used.
    if (question != std::string_view::npos) query = std::string(url.substr(question + 1));
  }

  // The proxy's own socket value comes first. Upstream's "ws" and "wss" parameters are skipped
  // below, so the page gets one socket to connect to.
  std::vector<std::string> params = {"ws=" + percent_encode_query_component(ws_value)};
  if (query) {
    std::set<std::string_view> keys;
    for (const auto part : query_parts(*query)) {
      // Collects the keys of the outer query, as views into `query`, for the check after the loop.
      if (const auto parameter = split_parameter(part)) keys.insert(parameter->first);
      if (part.empty() || part.starts_with("ws=") || part.starts_with("wss=")) continue;
      params.emplace_back(part);
    }
    // Adds "device" and "page" found inside upstream's socket URL, which was skipped above, unless
    // the outer query has the same key. With "ws=h%3Fdevice%3D1%26page%3D2&page=3" the result
    // gains "device=1" and keeps "page=3".
    for (auto& [key, param] : metro_frontend_metadata_params(*query))
      if (!keys.contains(key)) params.push_back(std::move(param));
  }
  return fmt::format("/api/metro/{}{}?{}", port, path, joined(params));
}

}  // namespace

// `ordered_json` writes the members in the order they are assigned here. An absent bundle
// identifier or app name is written as null and not left out.
nlohmann::ordered_json to_json(const ChromeDevToolsTarget& target) {
  nlohmann::ordered_json out;
  out["id"] = target.id;
  out["title"] = target.title;
  out["type"] = target.type;
  out["url"] = target.url;
  out["description"] = target.description;
  out["devtoolsFrontendUrl"] = target.devtools_frontend_url;
  out["webSocketDebuggerUrl"] = target.web_socket_debugger_url;
  out["source"] = target.source;
  out["processIdentifier"] = target.process_identifier;
  out["bundleIdentifier"] = optional_json(target.bundle_identifier);
  out["appName"] = optional_json(target.app_name);
  return out;
}

nlohmann::ordered_json to_json(const ChromeDevToolsTargetDiscovery& discovery) {
  nlohmann::ordered_json out;
  out["udid"] = discovery.udid;
  out["targets"] = nlohmann::ordered_json::array();
  for (const auto& target : discovery.targets) out["targets"].push_back(to_json(target));
  out["warnings"] = discovery.warnings;
  // Unlike the optional members of a target, this one is left out when there is no value.
  if (discovery.foreground_app) out["foregroundApp"] = foreground_app_json(*discovery.foreground_app);
  return out;
}

// Blank text counts as absent, as do a missing key, a value that is no string and a record that is
// no object. The builders rely on this when they fall back with `value_or`. The result is a copy
// and does not depend on `record`.
std::optional<std::string> key_text(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string framework_display_name(std::string_view framework) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"swiftui", "SwiftUI"},
      {"in-app-inspector", "UIKit"},
      {"chrome-inspector", "Chrome Inspector"},
      {"react-native", "React Native"},
      {"react-native-metro", "React Native Metro"},
      {"tesselweaver", "TesselWeaver"},
  };
  for (const auto& [name, display] : kNames)
    if (name == framework) return std::string(display);
  return "App";
}

std::string target_socket_path(std::string_view udid, std::string_view target_id) {
  return fmt::format("/api/simulators/{}/devtools/targets/{}/socket", udid, target_id);
}

// A bare path, which `websocket_url` gives without a usable origin, passes through unchanged.
std::string frontend_websocket_value(std::string_view websocket_url) {
  if (websocket_url.starts_with("ws://")) websocket_url.remove_prefix(5);
  if (websocket_url.starts_with("wss://")) websocket_url.remove_prefix(6);
  return std::string(websocket_url);
}

std::string websocket_url(const std::optional<std::string>& origin, std::string_view path) {
  if (origin) {
    const std::string_view text = *origin;
    if (text.starts_with("https://")) return fmt::format("wss://{}{}", text.substr(8), path);
    if (text.starts_with("http://")) return fmt::format("ws://{}{}", text.substr(7), path);
  }
  return std::string(path);
}

// Each decoded character gives exactly one output character, and those not kept become "-": "a/é"
// gives "a--", although "é" takes two bytes. The original text cannot be recovered from the
// result.
std::string path_safe_id(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool only_dashes = true;
  for (std::size_t at = 0; at < text.size();) {
    const auto unit = text::decode_utf8(text, at);
    at += unit.length;
    const char32_t c = unit.code_point;
    const bool kept = unit.valid && (is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_');
    out.push_back(kept ? static_cast<char>(c) : '-');
    if (kept && c != '-') only_dashes = false;
  }
  // Covers empty text too: the flag is still true when no character was looked at, so "" and "//"
  // both become "target".
  return only_dashes ? "target" : out;
}

// Leaves only letters, digits and "-._~" as they are, so "a/b c" becomes "a%2Fb%20c". No "&", "="
// or "?" remains that could be taken for a separator of the outer query.
std::string percent_encode_query_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// By hand: the library's decoder refuses malformed escapes, which are copied here.
std::string percent_decode_query_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    // "+" stands for a space, as in form encoding. A literal plus sign has to arrive as "%2B".
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && at + 2 < text.size() && hex_digit(text[at + 1]) >= 0 && hex_digit(text[at + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". An escape cut short at the end, such as "%4",
      // fails the length check and is copied as it stands.
      bytes.push_back(static_cast<char>(hex_digit(text[at + 1]) * 16 + hex_digit(text[at + 2])));
      at += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // The conversion waits until all bytes are there, because one character can span several
  // escapes, as "é" does in "%C3%A9".
  return text::utf8_lossy(bytes);
}

std::optional<std::string> chrome_inspector_websocket_debugger_url(std::uint16_t port, const nlohmann::json& upstream) {
  if (const auto socket = key_text(upstream, "webSocketDebuggerUrl")) {
    if (socket->starts_with("ws://") || socket->starts_with("wss://")) return *socket;
    if (socket->starts_with("/")) return fmt::format("ws://{}:{}{}", kLoopbackHost, port, *socket);
    return fmt::format("ws://{}:{}/{}", kLoopbackHost, port, *socket);
  }
  if (const auto id = key_text(upstream, "id")) return fmt::format("ws://{}:{}/devtools/page/{}", kLoopbackHost, port, *id);
  return std::nullopt;
}

// Always gives a URL, since a record with neither socket nor id falls back to a fixed path.
std::string metro_websocket_debugger_url(std::uint16_t port, const nlohmann::json& upstream) {
  if (auto url = chrome_inspector_websocket_debugger_url(port, upstream)) return std::move(*url);
  return fmt::format("ws://{}:{}/inspector/debug", kLoopbackHost, port);
}

bool names_loopback_endpoint(std::string_view url, std::uint16_t port) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) return false;
  if (!parsed->has_port() || parsed->port() != std::to_string(port)) return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: return parsed->host_ipv4_address() == boost::urls::ipv4_address::loopback();
    case boost::urls::host_type::ipv6: return parsed->host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name: return text::equals_ignoring_ascii_case(parsed->encoded_host(), "localhost");
    default: return false;
  }
}

std::vector<std::pair<std::string, std::string>> metro_frontend_metadata_params(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto part : query_parts(query)) {
    const auto parameter = split_parameter(part);
    if (!parameter || (parameter->first != "ws" && parameter->first != "wss")) continue;
    // Must be a named variable: the inner parts are views into it.
    const std::string decoded = percent_decode_query_component(parameter->second);
    const auto question = decoded.find('?');
    if (question == std::string::npos) continue;
    for (const auto inner : query_parts(std::string_view(decoded).substr(question + 1))) {
      const auto pair = split_parameter(inner);
      if (!pair || (pair->first != "device" && pair->first != "page")) continue;
      // The first member is the bare key, for the caller's check against the outer query. The
      // second is the finished parameter, such as "device=1".
      pairs.emplace_back(std::string(pair->first),
                         fmt::format("{}={}", pair->first, percent_encode_query_component(pair->second)));
    }
  }
  return pairs;
}

// Removes "kelmoraToken" at two levels: from the query itself, and from the query of a socket URL
// nested in a "ws" or "wss" parameter. The other parts keep their order and spelling.
std::string query_without_access_token(std::string_view query) {
  std::vector<std::string> kept;
  for (const auto part : without_token_parameters(query)) {
    kept.emplace_back(part);
    const auto parameter = split_parameter(part);
    if (!parameter || (parameter->first != "ws" && parameter->first != "wss")) continue;
    const std::string url = percent_decode_query_component(parameter->second);
    const auto question = url.find('?');
    if (question == std::string::npos) continue;
    const std::string_view inner = std::string_view(url).substr(question + 1);
    const auto inner_kept = without_token_parameters(inner);
    // Equal counts mean that nothing was dropped. The part then stays as written, since decoding
    // and encoding it again could change its spelling.
    if (inner_kept.size() == query_parts(inner).size()) continue;
    std::string cleaned = url.substr(0, question);
    // The "?" goes as well when no inner parameter is left: "ws=h%3FkelmoraToken%3Dx" becomes
    // "ws=h".
    if (!inner_kept.empty()) cleaned += "?" + joined(inner_kept);
    kept.back() = fmt::format("{}={}", parameter->first, percent_encode_query_component(cleaned));
  }
  return joined(kept);
}

ChromeDevToolsTarget build_target(std::string_view udid, const std::optional<std::string>& origin,
                                  const nlohmann::json& info, std::int64_t process_identifier,
                                  std::string_view framework) {
  ChromeDevToolsTarget target;
  target.id = fmt::format("kmi-{}", process_identifier);
  target.bundle_identifier = key_text(info, "bundleIdentifier");
  auto bundle_name = key_text(info, "bundleName");
  // The name falls back from the bundle name to the bundle identifier and then to the process: 512
  // gives "Process 512".
  std::string app_name = bundle_name   ? *bundle_name
                         : target.bundle_identifier ? *target.bundle_identifier
                                                    : fmt::format("Process {}", process_identifier);
  const std::string display = framework_display_name(framework);
  target.title = fmt::format("{}: {}", display, app_name);
  target.type = "page";
  target.url = target.bundle_identifier ? fmt::format("kelmora://{}", *target.bundle_identifier)
                                        : fmt::format("kelmora://process/{}", process_identifier);
  target.description = fmt::format("KelMora {} inspector target", display);
  target.web_socket_debugger_url = websocket_url(origin, target_socket_path(udid, target.id));
  target.devtools_frontend_url = std::string(kFrontendPage) + frontend_websocket_value(target.web_socket_debugger_url);
  target.source = std::string(framework);
  target.process_identifier = process_identifier;
  // Moved only here, after the title has used it.
  target.app_name = std::move(app_name);
  return target;
}

std::optional<ChromeDevToolsTarget> build_chrome_inspector_target(std::string_view udid,
                                                                  const std::optional<std::string>& origin,
                                                                  std::uint16_t port, const nlohmann::json& upstream) {
  const auto raw_id = first_key_text(upstream, {"id", "webSocketDebuggerUrl", "url", "title"});
  // A record needs a socket URL or an id to become a target. One with only a title has a `raw_id`
  // but nothing to connect to, and gives none. In a target that is built, `raw_id` therefore comes
  // from "id" or "webSocketDebuggerUrl".
  if (!raw_id || !chrome_inspector_websocket_debugger_url(port, upstream)) return std::nullopt;

  ChromeDevToolsTarget target;
  // The port stands between the first two dashes, where `proxied_target_port` reads it back. Port
  // 9222 with the id "A/1" gives "cdp-9222-A-1".
  target.id = fmt::format("cdp-{}-{}", port, path_safe_id(*raw_id));
  target.title = first_key_text(upstream, {"title", "url"})
                     .value_or(fmt::format("DevTools target on {}:{}", kLoopbackHost, port));
  target.type = key_text(upstream, "type").value_or("page");
  target.url = key_text(upstream, "url").value_or(fmt::format("devtools://{}:{}/{}", kLoopbackHost, port, *raw_id));
  target.description =
      key_text(upstream, "description").value_or(fmt::format("Chrome DevTools target on {}:{}", kLoopbackHost, port));
  // Points at the proxy's own socket path. The upstream socket URL was only checked for above and
  // is not stored in the target.
  target.web_socket_debugger_url = websocket_url(origin, target_socket_path(udid, target.id));
  target.devtools_frontend_url =
      std::string(kFrontendPage) + percent_encode_query_component(frontend_websocket_value(target.web_socket_debugger_url));
  target.source = "chrome-inspector";
  return target;
}

ChromeDevToolsTarget build_metro_target(std::string_view udid, const std::optional<std::string>& origin,
                                        const std::optional<std::string>& access_token, std::uint16_t port,
                                        const nlohmann::json& upstream) {
  // Unlike the Chrome builder, this one always gives a target, so a record without an id needs a
  // substitute here.
  const std::string raw_id = key_text(upstream, "id").value_or("target");
  const auto app_id = key_text(upstream, "appId");

  ChromeDevToolsTarget target;
  target.id = fmt::format("metro-{}-{}", port, path_safe_id(raw_id));
  const auto title = key_text(upstream, "title");
  target.title = title ? *title : app_id.value_or("React Native");
  target.description = key_text(upstream, "description").value_or("React Native Metro DevTools target");

  std::string socket_path = target_socket_path(udid, target.id);
  if (access_token) {
    const std::string_view token = text::trim_unicode(*access_token);
    if (!token.empty()) {
      socket_path += socket_path.find('?') == std::string::npos ? '?' : '&';
      // The token becomes part of the socket URL, which `metro_frontend_url` then encodes again as
      // a whole. The token "a+b" is "a%2Bb" in the socket URL and "a%252Bb" in the front-end URL,
      // so decoding the "ws" value once gives back the socket URL's spelling.
      socket_path += "kelmoraToken=" + percent_encode_query_component(token);
    }
  }
  target.web_socket_debugger_url = websocket_url(origin, socket_path);
  target.devtools_frontend_url = metro_frontend_url(port, upstream, frontend_websocket_value(target.web_socket_debugger_url));
  target.type = key_text(upstream, "type").value_or("node");
  // With an app id the URL names the app and then the device; without one it names the device and
  // then the page.
  target.url = app_id ? fmt::format("metro://{}/{}", *app_id, udid) : fmt::format("metro://{}/{}", udid, raw_id);
  target.source = "react-native-metro";
  target.bundle_identifier = app_id;
  // Falls back to the title, which must therefore be set before this line.
  target.app_name = app_id.value_or(target.title);
  return target;
}

}  // namespace kelmora::devtools
