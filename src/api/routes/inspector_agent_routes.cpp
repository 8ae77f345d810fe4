/*
 * Connects in-app inspector agents to the hub in `state.inspectors`, which holds what lasts
 * between requests. A WebSocket agent is handed over once and the hub drives it from there. A
 * polling agent instead fetches a request through the poll route and posts its answer through the
 * response route, where process identifier and id tell the hub which request is meant.
 */
#include "api/routes/inspector_agent_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "http/websocket.hpp"
#include "inspector/inspector_hub.hpp"

namespace kelmora::api::routes {

const json::Struct<InspectorResponsePayload>& json_schema(json::Tag<InspectorResponsePayload>) {
  // Built on the first call; the returned reference stays valid for the rest of the run.
  static const auto schema = json::Struct<InspectorResponsePayload>("InspectorResponsePayload")
                                 .required("processIdentifier", &InspectorResponsePayload::process_identifier)
                                 .required("id", &InspectorResponsePayload::id)
                                 .optional("result", &InspectorResponsePayload::result)
                                 .optional("error", &InspectorResponsePayload::error);
  return schema;
}

nlohmann::json inspector_reply_message(const InspectorResponsePayload& payload) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = payload.id;
  // A reply carries exactly one of the two keys: a body with id 7 and neither field becomes
  // {"id":7,"result":null}.
  if (payload.error) reply["error"] = payload.error->get();
  else reply["result"] = payload.result ? payload.result->get() : nlohmann::json(nullptr);
  return reply;
}

void native_inspector_connect(const AppState& state, http::Request request, http::Responder respond) {
  if (auto refusal = http::websocket_upgrade_refusal(request))
    return respond(http::Response::text(refusal->first, std::move(refusal->second)));
  // The hub is captured by value, so the accept callback does not rely on the `state` reference.
  respond(http::websocket_accept([hub = state.inspectors](std::shared_ptr<http::WebSocket> socket) {
    hub.handle_socket(std::move(socket));
  }));
}

void inspector_poll(const AppState& state, http::Request request, http::Responder respond) {
  auto query = api::QueryString::parse(request.query);
  if (!query.ok()) return respond(api::query_rejection(query.error()));
  auto pid = query->integer("processIdentifier");
  if (!pid.ok()) return respond(api::query_rejection(pid.error()));
  // A value that does not parse was refused above; an empty optional here means that the parameter
  // is absent.
  if (!*pid) return respond(api::query_rejection("missing field `processIdentifier`"));
  const std::int64_t process_identifier = **pid;
  if (process_identifier < 1)
    return respond(api::error_response(error::AppError::bad_request("`processIdentifier` must be a positive process id.")));
  const auto& hub = state.inspectors;
  // Registration comes before the poll, so that even a process's first poll waits on an agent the
  // hub knows.
  if (auto ensured = hub.ensure_polled_agent(process_identifier); !ensured.ok())
    return respond(api::error_response(error::AppError::native(ensured.error())));
  hub.poll(process_identifier, inspector::kPollWait, [respond](inspector::PollResult message) {
    if (!message.ok()) return respond(api::error_response(error::AppError::native(std::move(message).error())));
    // An empty message is no failure: the wait ended without a request for this process.
    if (!*message) return respond(http::Response::empty(204));
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the library's default
    // handler would throw inside this callback.
    respond(http::Response::json(200, (*message)->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  });
}

void inspector_response(const AppState& state, http::Request request, http::Responder respond) {
  auto payload = api::read_body<InspectorResponsePayload>(request);
  // The error of `read_body` is already a complete response, so it is sent as it stands.
  if (!payload.ok()) return respond(std::move(payload).error());
  // Answered once the info the reply may carry is in the registry file (written on the pool).
  state.inspectors.complete_response(payload->process_identifier, inspector_reply_message(*payload),
                                     [respond](inspector::StatusResult done) {
                                       if (!done.ok())
                                         return respond(api::error_response(error::AppError::native(std::move(done).error())));
                                       respond(http::Response::empty(204));
                                     });
}

}  // namespace kelmora::api::routes
