/*
 * Decides whether an API request is admitted and builds the headers and the refusal that go with
 * that decision. presented_token finds the place that holds a matching token; admit_api_request
 * combines that place with the peer, the method and the Origin and Host headers, so the caller
 * must pass the place found for the same request. Origins are judged by one exact-match list,
 * which the CORS headers use as it stands and which admission widens by a comparison with the
 * request's own Host. No state is kept between calls: the answers come from the configuration, the
 * request and the environment.
 */
#include "auth/access.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/service_host.hpp"
#include "auth/token.hpp"
#include "env/settings.hpp"
#include "json/text.hpp"
#include "text/ascii.hpp"

namespace kelmora::auth {
namespace {

constexpr std::string_view default_web_app_origin = "https://app.kelmora.dev";

using text::trim;

//! Whole-text equality that does not reveal how many leading bytes matched. An empty
//! configured token never matches, so "?kelmoraToken=" cannot stand in for a missing one.
bool is_access_token(const config::Config& config, std::string_view candidate) {
  const std::string& token = config.access_token;
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree before
  // it is called. The early return gives away at most the length of the token, not its content.
  if (token.empty() || candidate.size() != token.size()) return false;
  return CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0;
}

// A blank x-kelmora-token falls through to the authorization header, but a non-blank one wins even
// when it is wrong, and the bearer value is then not looked at.
std::optional<std::string_view> header_token(const http::Headers& headers) {
  if (auto value = headers.get_text(token_header)) {
    std::string_view token = trim(*value);
    if (!token.empty()) return token;
  }
  auto authorization = headers.get_text("authorization");
  if (!authorization) return std::nullopt;
  constexpr std::string_view bearer = "Bearer ";
  // The scheme is matched in this exact case with its space: "Bearer   abc" yields "abc", while
  // "bearer abc" yields nothing.
  std::string_view value = trim(*authorization);
  if (!value.starts_with(bearer)) return std::nullopt;
  std::string_view token = trim(value.substr(bearer.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

//! The value of the first `separator`-delimited piece named exactly `name`; pieces without
//! "=" are skipped. Names and values are taken as written, optionally trimmed.
std::optional<std::string_view> first_named_piece(std::string_view text, char separator, std::string_view name,
                                                  bool trim_pieces) {
  // With "a=1; kelmora_token=x", separator ';' and trimming, the first piece has another name, the
  // text shrinks to " kelmora_token=x" and the second piece yields "x". The first piece with the
  // right name ends the search, so a later duplicate is not tried even if the first value turns
  // out wrong.
  while (true) {
    auto end = text.find(separator);
    // When no separator is left, end is npos and substr takes the whole remainder, so the last
    // piece is still examined before the loop gives up.
    std::string_view piece = text.substr(0, end);
    if (trim_pieces) piece = trim(piece);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      // Only the first "=" divides name from value, so "t=a=b" has the value "a=b".
      std::string_view value = piece.substr(eq + 1);
      return trim_pieces ? trim(value) : value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

//! The Origin rule for requests admitted without a header or query token: safe methods may
//! come without an Origin; anything else must show an origin that is allowed.
bool origin_permits(const config::Config& config, std::string_view method, const http::Headers& headers) {
  // An Origin that is present must be allowed even for GET. The method matters only when there is
  // none: GET passes then, POST does not.
  auto origin = headers.get_text("origin");
  if (!origin) return method == "GET" || method == "HEAD";
  return origin_is_allowed_for_request(config, headers, *origin);
}

// Empty entries are skipped, so "a, ,b" lists just a and b and an empty list allows nothing. "*"
// works at any position in the list.
bool listed(std::string_view list, std::string_view origin) {
  while (true) {
    auto end = list.find(',');
    std::string_view entry = trim(list.substr(0, end));
    if (!entry.empty() && (entry == "*" || entry == origin)) return true;
    if (end == std::string_view::npos) return false;
    list.remove_prefix(end + 1);
  }
}

}  // namespace

TokenPlace presented_token(const config::Config& config, const http::Headers& headers,
                           std::optional<std::string_view> query) {
  // A wrong token in one place does not end the search: a request with a stale header token can
  // still be recognized by its query or cookie.
  if (auto token = header_token(headers); token && is_access_token(config, *token)) return TokenPlace::header;

  if (query) {
    auto token = first_named_piece(*query, '&', token_query_name, false);
    if (token && is_access_token(config, *token)) return TokenPlace::query;
  }

  if (auto cookies = headers.get_text("cookie")) {
    auto token = first_named_piece(*cookies, ';', token_cookie_name, true);
    if (token && is_access_token(config, *token)) return TokenPlace::cookie;
  }
  return TokenPlace::none;
}

ApiAdmission admit_api_request(const config::Config& config, std::string_view method, const http::Headers& headers,
                               bool peer_is_loopback, TokenPlace token) {
  // Holds the Host check once it has run, because a branch below and the last condition may both
  // ask for it. It is not run at all when an earlier operand of && already decides.
  std::optional<bool> named;
  auto names_service = [&] {
    if (!named) named = host_names_service(config, headers);
    return *named;
  };
  ApiAdmission admission;
  switch (token) {
    case TokenPlace::header:
    case TokenPlace::query:
      admission.authorized = true;
      break;
    case TokenPlace::cookie:
      // Browsers attach cookies by themselves, so a cookie does not show that the page behind the
      // request knows the token. Origin and Host have to fit as well.
      admission.authorized = origin_permits(config, method, headers) && names_service();
      break;
    case TokenPlace::none:
      // With no token the loopback peer is what admits, so any other peer is refused before Origin
      // or Host is considered.
      admission.authorized = peer_is_loopback && origin_permits(config, method, headers) && names_service();
      break;
  }
  // A header or query token was admitted without a look at Host, so the name is checked here: such
  // a request from loopback under a foreign Host ends up authorized but not loopback_named.
  admission.loopback_named = admission.authorized && peer_is_loopback && names_service();
  return admission;
}

bool presents_access_token(const config::Config& config, const http::Headers& headers,
                           std::optional<std::string_view> query) {
  return presented_token(config, headers, query) != TokenPlace::none;
}

bool origin_is_allowed(const config::Config& config, std::string_view origin) {
  const std::string port = std::to_string(config.port);
  const std::array<std::string, 5> own{
      fmt::format("http://{}:{}", config.advertise_host, port),
      fmt::format("http://{}:{}", config.bind.to_string(), port),
      fmt::format("http://localhost:{}", port),
      fmt::format("http://127.0.0.1:{}", port),
      fmt::format("http://[::1]:{}", port),
  };
  if (std::find(own.begin(), own.end(), origin) != own.end()) return true;

  // The built-in origin applies when the setting yields no value; a value that trims to nothing
  // matches no origin. The string needs a name of its own because web_app_origin is a view into
  // it.
  std::string web_app = env::get_utf8("KELMORA_WEB_APP_ORIGIN").value_or(std::string(default_web_app_origin));
  std::string_view web_app_origin = trim(web_app);
  if (!web_app_origin.empty() && web_app_origin == origin) return true;

  auto extra = env::get_utf8("KELMORA_ALLOWED_ORIGINS");
  return extra && listed(*extra, origin);
}

bool origin_is_allowed_for_request(const config::Config& config, const http::Headers& headers,
                                   std::string_view origin) {
  if (origin_is_allowed(config, origin)) return true;
  if (origin.size() <= 6) return false;
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return false;
  rest = trim(rest.substr(0, rest.find('/')));
  if (rest.empty()) return false;
  std::string origin_host = normalize_host_text(rest);
  auto host = headers.get_text("host");
  if (!host || origin_host.empty()) return false;
  return normalize_host_text(*host) == origin_host;
}

void append_cors_headers(const config::Config& config, const http::Headers& request_headers,
                         http::Response& response) {
  auto origin = request_headers.get_text("origin");
  // This is the list without the Host comparison: an origin accepted only because it equals Host
  // gets no CORS headers, and a same-origin page needs none.
  if (!origin || !origin_is_allowed(config, *origin)) return;
  auto& headers = response.headers;
  // The origin is echoed even when a "*" entry allowed it, because browsers reject a literal "*"
  // on requests with credentials. Since the answer then differs by origin, Vary keeps caches from
  // reusing it for another one.
  headers.set("Access-Control-Allow-Origin", *origin);
  headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  headers.set("Access-Control-Allow-Headers", "content-type, authorization, x-kelmora-token, x-kelmora-filename");
  headers.set("Access-Control-Allow-Credentials", "true");
  headers.set("Vary", "Origin");
  auto private_network = request_headers.get_text("access-control-request-private-network");
  if (private_network && text::equals_ignoring_ascii_case(*private_network, "true"))
    headers.set("access-control-allow-private-network", "true");
}

void append_access_cookie(http::Response& response, std::string_view token) {
  std::string cookie = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", token_cookie_name, token);
  // A line break in the token would end the header early, so such a cookie is dropped whole.
  // Taking the character as unsigned keeps bytes from 0x80 up from turning negative and counting
  // as control characters.
  bool has_control = std::any_of(cookie.begin(), cookie.end(), [](unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
  if (has_control) return;
  response.headers.set("Set-Cookie", cookie);
}

http::Response unauthorized_response(const config::Config& config, const http::Headers& request_headers) {
  // nlohmann::json keeps object keys in ascending byte order.
  nlohmann::json body = {
      {"advertiseHost", config.advertise_host},
      {"error", "KelMora API access token is required."},
      {"hostId", config.host_id},
      {"hostName", config.host_name},
      {"httpPort", config.port},
      {"ok", false},
      {"serverId", server_identity_for_token(config.access_token)},
      {"serverKind", config::server_kind_label(config.server_kind)},
  };
  // Replacing invalid UTF-8 lets a host name with odd bytes still produce a 401; strict
  // serialization in nlohmann::json throws on them.
  auto response =
      http::Response::json(401, json::dump(body, json::InvalidUtf8::replace));
  // Needed on a refusal too: without these headers a browser would not let an allowed page on
  // another origin read the body.
  append_cors_headers(config, request_headers, response);
  return response;
}

bool peer_is_loopback(const std::optional<net::SocketAddress>& peer) { return peer && peer->ip.is_loopback(); }

}  // namespace kelmora::auth
