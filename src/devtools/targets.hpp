#pragma once
// DevTools target records in the shape of a `/json/list` entry, the answer of the target list,
// and the builders for the three kinds of target: emulated ("kmi-"), pages of other local
// DevTools endpoints ("cdp-") and React Native pages of a Metro bundler ("metro-"). Pure
// functions of their arguments: no I/O, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devtools/foreground_app.hpp"

namespace kelmora::devtools {

//! The host every URL and message about a local endpoint names.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

struct ChromeDevToolsTarget {
  std::string id;
  std::string title;
  std::string type;
  std::string url;
  std::string description;
  std::string devtools_frontend_url;
  std::string web_socket_debugger_url;
  std::string source;
  std::int64_t process_identifier = 0;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> app_name;

  bool operator==(const ChromeDevToolsTarget&) const = default;
};

//! The answer of a simulator's DevTools target list.
struct ChromeDevToolsTargetDiscovery {
  std::string udid;
  std::vector<ChromeDevToolsTarget> targets;
  std::vector<std::string> warnings;
  std::optional<ForegroundApp> foreground_app;

  bool operator==(const ChromeDevToolsTargetDiscovery&) const = default;
};

//! The keys in declared order; absent optional texts are null.
nlohmann::ordered_json to_json(const ChromeDevToolsTarget& target);
//! "udid", "targets", "warnings", and "foregroundApp" only when there is one.
nlohmann::ordered_json to_json(const ChromeDevToolsTargetDiscovery& discovery);

//! The text of `key` of an object: a string that is not empty once Unicode white space is
//! trimmed at both ends, trimmed. None for a missing key, another type or white space alone.
std::optional<std::string> key_text(const nlohmann::json& record, std::string_view key);

//! "SwiftUI", "UIKit", "Chrome Inspector", "React Native", "React Native Metro", "TesselWeaver"
//! for the exact framework names, "App" for any other.
std::string framework_display_name(std::string_view framework);

//! "/api/simulators/{udid}/devtools/targets/{target_id}/socket", both inserted unchanged.
std::string target_socket_path(std::string_view udid, std::string_view target_id);

//! A socket URL without a leading "ws://" and then a leading "wss://": the front ends' "ws" value.
std::string frontend_websocket_value(std::string_view websocket_url);

//! "wss://" or "ws://" and the rest of an https or http origin before `path`; the bare path for
//! any other origin or none.
std::string websocket_url(const std::optional<std::string>& origin, std::string_view path);

//! Every character other than an ASCII letter, digit, "-", "." or "_" becomes "-"; "target"
//! when nothing but "-" remains.
std::string path_safe_id(std::string_view text);

//! Every UTF-8 byte other than an ASCII letter, digit, "-", ".", "_" or "~" as "%XX".
std::string percent_encode_query_component(std::string_view text);
//! "+" as a space and each "%" with two hexadecimal digits as its byte; a malformed escape is
//! copied; the result is UTF-8 with each invalid sequence as U+FFFD.
std::string percent_decode_query_component(std::string_view text);

//! The upstream socket of a page: its own absolute "webSocketDebuggerUrl", that path on
//! 127.0.0.1 at `port`, or "/devtools/page/{id}"; none without either key.
std::optional<std::string> chrome_inspector_websocket_debugger_url(std::uint16_t port, const nlohmann::json& upstream);
//! As above, else "ws://127.0.0.1:{port}/inspector/debug".
std::string metro_websocket_debugger_url(std::uint16_t port, const nlohmann::json& upstream);

//! Whether `url` is a ws:// or wss:// URL of the endpoint on `port` itself: host 127.0.0.1,
//! [::1] or localhost, and that port written out. A target list names any socket it likes; a
//! relay goes only there.
bool names_loopback_endpoint(std::string_view url, std::uint16_t port);

//! The ("device" or "page", "key=encoded value") pairs inside the socket URLs that Metro puts in
//! the "ws" and "wss" parameters of the front-end query `query`, in order.
std::vector<std::pair<std::string, std::string>> metro_frontend_metadata_params(std::string_view query);

//! `query` without its "kelmoraToken" parameters, also inside the socket URLs of its "ws" and
//! "wss" parameters (such a value is encoded again once a parameter left it); every other part
//! as written.
std::string query_without_access_token(std::string_view query);

//! The emulated target of the app with `process_identifier`; `info` is its inspector's
//! information object ("bundleIdentifier", "bundleName").
ChromeDevToolsTarget build_target(std::string_view udid, const std::optional<std::string>& origin,
                                  const nlohmann::json& info, std::int64_t process_identifier,
                                  std::string_view framework);

//! The "cdp-" target of one page listed on `port`; none when the page has no identifier or no
//! socket can be derived for it.
std::optional<ChromeDevToolsTarget> build_chrome_inspector_target(std::string_view udid,
                                                                  const std::optional<std::string>& origin,
                                                                  std::uint16_t port, const nlohmann::json& upstream);

//! The "metro-" target of one React Native page listed on `port`. A non-blank `access_token` is
//! added to its socket URL as "kelmoraToken".
ChromeDevToolsTarget build_metro_target(std::string_view udid, const std::optional<std::string>& origin,
                                        const std::optional<std::string>& access_token, std::uint16_t port,
                                        const nlohmann::json& upstream);

}  // namespace kelmora::devtools
