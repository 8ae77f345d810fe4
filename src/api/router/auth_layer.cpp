#include "api/router/auth_layer.hpp"

#include <array>

#include "app_state/app_state.hpp"
#include "auth/access.hpp"
#include "auth/service_host.hpp"

namespace kelmora::api::routes {
namespace {
constexpr std::array<std::string_view, 4> kExemptPaths = {"/api/pair", "/api/inspector/connect", "/api/inspector/poll",
                                                          "/api/inspector/response"};
}

bool admitted_without_token(std::string_view path) {
  for (auto exempt : kExemptPaths)
    if (path == exempt) return true;
  return false;
}

AuthDecision require_api_auth(const AppState& state, const http::Request& head) {
  const auto& config = state.config;
  if (head.method == "OPTIONS") {
    auto response = http::Response::empty(204);
    auth::append_cors_headers(config, head.headers, response);
    return {std::move(response), {}};
  }
  if (admitted_without_token(head.path)) return {};

  bool loopback = auth::peer_is_loopback(head.peer);
  std::optional<std::string_view> query;
  if (head.query) query = *head.query;
  if (!auth::api_request_authorized(config, head.method, head.headers, loopback, query))
    return {auth::unauthorized_response(config, head.headers), {}};

  bool set_cookie = loopback && auth::host_names_service(config, head.headers);
  return {std::nullopt, [&config, headers = head.headers, set_cookie](http::Response& response) {
            auth::append_cors_headers(config, headers, response);
            if (set_cookie) auth::append_access_cookie(response, config.access_token);
          }};
}

}  // namespace kelmora::api::routes
