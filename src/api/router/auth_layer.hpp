#pragma once
// The authentication layer every routed request passes before method matching.
#include <functional>
#include <optional>
#include <string_view>

#include "app_state/app_state_fwd.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

struct AuthDecision {
  //! The request carries the access token (header, query or cookie), whatever its Origin.
  bool token_presented = false;
  //! Answer without running the route (preflight or refusal).
  std::optional<http::Response> immediate;
  //! Applied to the route's answer: CORS headers, and the access cookie for a loopback peer
  //! on one of the service's own host names. Empty for the exempt paths.
  std::function<void(http::Response&)> decoration;
};

//! Whether requests for `path` are exempt from the token.
bool exempt_from_token(std::string_view path);

//! The agent routes of the in-app inspectors: without a token, but only from a loopback peer,
//! addressed by one of the service's own names and with no Origin, or one that is allowed.
bool is_inspector_agent_path(std::string_view path);

//! A GET or HEAD under /api/metro/ or /api/metro-frontend/ from the opaque origin "null" (a
//! sandboxed page of the Metro proxy reading from its own bundler).
bool is_sandboxed_metro_read(const http::Request& head);

//! The admission of one request, its token read once: whether it presents the token, and what
//! the authentication layer does with it when it reaches a route.
AuthDecision admit_request(const AppState& state, const http::Request& head);

}  // namespace kelmora::api::routes
