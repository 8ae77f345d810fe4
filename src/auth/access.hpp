#pragma once
// Admission of API requests: where the access token may travel and in which order those
// places are tried, which origins are trusted, the CORS headers, the access cookie and the
// 401 answer that still tells a client which service instance it reached.
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "http/message.hpp"
#include "net/ip_address.hpp"

namespace kelmora::auth {

//! Header, query and cookie names that carry the access token.
inline constexpr std::string_view token_header = "x-kelmora-token";
inline constexpr std::string_view token_query_name = "kelmoraToken";
inline constexpr std::string_view token_cookie_name = "kelmora_token";

//! Where a request carries the access token: the first place, in admission order, that holds
//! it: the header ("x-kelmora-token", else "authorization: Bearer …"), the first "kelmoraToken"
//! query piece (undecoded), the first "kelmora_token" cookie. `query` is the text after the
//! first "?" of the request target.
enum class TokenPlace { none, header, query, cookie };
TokenPlace presented_token(const config::Config& config, const http::Headers& headers,
                           std::optional<std::string_view> query);

//! Whether the request carries the access token in one of those places, whatever its Origin:
//! the client is the owner or was paired.
bool presents_access_token(const config::Config& config, const http::Headers& headers,
                           std::optional<std::string_view> query);

struct ApiAdmission {
  bool authorized = false;
  //! Authorized, from a loopback peer, addressed by one of the service's own names: the answer
  //! may hand out the access cookie.
  bool loopback_named = false;
};

//! The admission of an API request whose token was read as `token`: a header or query token
//! admits; a cookie token, and after it the loopback peer, admit only when the Origin rule
//! allows it and the Host header names this service (`host_names_service`, read once).
ApiAdmission admit_api_request(const config::Config& config, std::string_view method, const http::Headers& headers,
                               bool peer_is_loopback, TokenPlace token);

//! Exact, case-sensitive match against the service's own origins, the hosted web app
//! (KELMORA_WEB_APP_ORIGIN) and the entries of KELMORA_ALLOWED_ORIGINS ("*" allows all);
//! the settings are read on every call.
bool origin_is_allowed(const config::Config& config, std::string_view origin);

//! `origin_is_allowed`, or the origin's host[:port] equals the request's Host header
//! (both trimmed, trailing dots removed, lower-cased).
bool origin_is_allowed_for_request(const config::Config& config, const http::Headers& headers,
                                   std::string_view origin);

//! Adds the CORS headers when the request's Origin is text and allowed; otherwise nothing.
void append_cors_headers(const config::Config& config, const http::Headers& request_headers,
                         http::Response& response);

//! Set-Cookie "kelmora_token=<token>; Path=/; HttpOnly; SameSite=Strict", replacing any
//! earlier one; nothing when the text would hold a control character other than tab.
void append_access_cookie(http::Response& response, std::string_view token);

//! 401 with the server-identifying JSON body (never the token or the pairing code) and
//! the CORS headers for the request.
http::Response unauthorized_response(const config::Config& config, const http::Headers& request_headers);

//! IPv4 127.0.0.0/8 or exactly ::1; no address counts as not loopback.
bool peer_is_loopback(const std::optional<net::SocketAddress>& peer);

}  // namespace kelmora::auth
