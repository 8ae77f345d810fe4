#include "api/router/auth_layer.hpp"

#include <array>

#include "app_state/app_state.hpp"
#include "auth/access.hpp"
#include "auth/service_host.hpp"
#include "http/message.hpp"
#include "json/text.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::api::routes {
namespace {
constexpr std::array<std::string_view, 4> kExemptPaths = {"/api/pair", "/api/inspector/connect", "/api/inspector/poll",
                                                          "/api/inspector/response"};
constexpr std::array<std::string_view, 3> kAgentPaths = {"/api/inspector/connect", "/api/inspector/poll",
                                                         "/api/inspector/response"};

http::Response forbidden(std::string_view message) {
  return http::Response::json(403, json::dump(nlohmann::json{{"error", message}}));
}

//! Agents run inside apps on this machine and send no Origin: a peer elsewhere, a web page of
//! another origin (which a WebSocket or a simple request does not keep out), or a page whose
//! DNS name was re-pointed here must not pose as one.
std::optional<http::Response> refuse_agent_request(const config::Config& config, const http::Request& head) {
  if (!auth::peer_is_loopback(head.peer))
    return forbidden("Inspector agent routes are served only to agents on this machine.");
  if (head.headers.contains("origin")) {
    auto origin = head.headers.get_text("origin");
    if (!origin || !auth::origin_is_allowed_for_request(config, head.headers, *origin))
      return forbidden("Inspector agent routes refuse requests from web pages of other origins.");
  }
  if (!auth::host_names_service(config, head.headers))
    return forbidden("Inspector agent routes accept only requests addressed to this service by one of its own names.");
  return std::nullopt;
}
}  // namespace

bool is_inspector_agent_path(std::string_view path) {
  for (auto agent : kAgentPaths)
    if (path == agent) return true;
  return false;
}

bool is_sandboxed_metro_read(const http::Request& head) {
  if (head.method != "GET" && head.method != "HEAD") return false;
  if (!head.path.starts_with("/api/metro/") && !head.path.starts_with("/api/metro-frontend/")) return false;
  return head.headers.get_text("origin") == std::optional<std::string_view>("null");
}

bool exempt_from_token(std::string_view path) {
  for (auto exempt : kExemptPaths)
    if (path == exempt) return true;
  return false;
}

AuthDecision admit_request(const AppState& state, const http::Request& head) {
  const auto& config = state.config;
  std::optional<std::string_view> query;
  if (head.query) query = *head.query;
  AuthDecision decision;
  const auto token = auth::presented_token(config, head.headers, query);
  decision.token_presented = token != auth::TokenPlace::none;
  if (head.method == "OPTIONS") {
    auto response = http::Response::empty(204);
    auth::append_cors_headers(config, head.headers, response);
    decision.immediate = std::move(response);
    return decision;
  }
  if (is_inspector_agent_path(head.path)) {
    decision.immediate = refuse_agent_request(config, head);
    return decision;
  }
  if (exempt_from_token(head.path)) return decision;

  // A page of the Metro proxy runs sandboxed, with the opaque origin "null": what it reads from
  // the same proxied bundler is judged as a request without an Origin, and the proxy lets that
  // origin have the scripts, styles and source maps among the answers. Nothing else admits it.
  const bool sandboxed_metro_read = is_sandboxed_metro_read(head);
  http::Headers judged = head.headers;
  if (sandboxed_metro_read) judged.remove("origin");
  const auto admission =
      auth::admit_api_request(config, head.method, judged, auth::peer_is_loopback(head.peer), token);
  if (!admission.authorized) {
    decision.immediate = auth::unauthorized_response(config, head.headers);
    return decision;
  }
  const bool set_cookie = !sandboxed_metro_read && admission.loopback_named;
  decision.decoration = [&config, headers = head.headers, set_cookie](http::Response& response) {
    auth::append_cors_headers(config, headers, response);
    if (set_cookie) auth::append_access_cookie(response, config.access_token);
  };
  return decision;
}

}  // namespace kelmora::api::routes
