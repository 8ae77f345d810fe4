#pragma once
// The routes of the in-app inspector agents themselves, admitted without a token (and only from
// this machine, see the auth layer): the agent WebSocket (GET /api/inspector/connect), the long
// poll (GET /api/inspector/poll) and the reply to a polled request (POST /api/inspector/response).
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "http/message.hpp"
#include "json/held.hpp"
#include "json/schema.hpp"

namespace kelmora::api::routes {

//! The body of POST /api/inspector/response. A result or error given as null counts as absent.
struct InspectorResponsePayload {
  std::int64_t process_identifier = 0;
  std::uint64_t id = 0;
  std::optional<json::Held> result;
  std::optional<json::Held> error;
};
const json::Struct<InspectorResponsePayload>& json_schema(json::Tag<InspectorResponsePayload>);

//! The reply the hub applies: "id", then "error" when the body has one (a result beside it is
//! dropped), else "result" (null when the body has none).
nlohmann::json inspector_reply_message(const InspectorResponsePayload& payload);

//! Accepts the upgrade and hands the connection to the hub.
void native_inspector_connect(const AppState& state, http::Request request, http::Responder respond);
//! 200 with the next request for the process (registering it on its first poll), or 204 after 25 s.
void inspector_poll(const AppState& state, http::Request request, http::Responder respond);
//! Completes the polled request the body answers; 204.
void inspector_response(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
