/*
 * Answers a pairing request in one pass: the body is read first, the code is then compared under
 * the state's pairing guard, and the guard's outcome picks the reply. A match hands out the
 * configured access token both in the JSON body and as a cookie, too many attempts give 429, and a
 * refusal gives the shared unauthorized response.
 */
#include "api/routes/pair.hpp"

#include <nlohmann/json.hpp>

#include "auth/access.hpp"
#include "auth/pairing_code.hpp"
#include "auth/pairing_guard.hpp"
#include "auth/token.hpp"
#include "api/body_reader.hpp"
#include "json/text.hpp"

namespace kelmora::api::routes {

void pair_browser(const AppState& state, http::Request request, http::Responder respond) {
  auto payload = api::read_body<PairBrowserPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());

  const auto& config = state.config;
  // A request without a peer goes to the guard under a default-constructed address, so such
  // requests share one.
  net::IpAddress peer = request.peer ? request.peer->ip : net::IpAddress();
  auto outcome = state.pairing_guard->attempt(peer, [&] { return auth::pairing_code_matches(config, payload->code); });
  switch (outcome) {
    case auth::PairingGuard::Outcome::Matched: {
      nlohmann::ordered_json body = {{"accessToken", config.access_token}, {"ok", true}};
      auto response = http::Response::json(200, json::dump(body));
      auth::append_cors_headers(config, request.headers, response);
      auth::append_access_cookie(response, config.access_token);
      return respond(std::move(response));
    }
    case auth::PairingGuard::Outcome::TooManyAttempts: {
      nlohmann::json body = {{"error", "Too many pairing attempts. Try again later."}};
      auto response = http::Response::json(429, json::dump(body));
      auth::append_cors_headers(config, request.headers, response);
      return respond(std::move(response));
    }
    case auth::PairingGuard::Outcome::Refused:
      return respond(auth::unauthorized_response(config, request.headers));
  }
}

}  // namespace kelmora::api::routes
