/*
 * Forwards a fixed set of inspector methods to an in-app agent and returns its result as JSON. One
 * route finds the agent's session from the simulator's udid and then queries it; the other names
 * the process in the body and goes straight to the hub. Both check the body and the method before
 * they contact an agent, so a refused request starts no discovery. The same body and method checks
 * are also available alone, as a function that returns the refusal or nothing.
 */
#include "api/routes/inspector_request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "api/routes/inspector_bindings.hpp"
#include "inspector_client/hierarchy.hpp"
#include "inspector_client/session.hpp"
#include "inspector_client/transport.hpp"
#include "inspector/inspector_hub.hpp"
#include "json/schema.hpp"
#include "json/text.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

using inspector_client::inspector_hub_timeout;
using inspector_client::InspectorQueryResult;

inline const json::Struct<InspectorRequestPayload>& json_schema(json::Tag<InspectorRequestPayload>) {
  // `params` may be left out of the body and then keeps the default; a body without `method` is
  // refused.
  static const auto schema = json::Struct<InspectorRequestPayload>("InspectorRequestPayload")
                                 .required("method", &InspectorRequestPayload::method)
                                 .defaulted("params", &InspectorRequestPayload::params);
  return schema;
}

inline const json::Struct<InspectorDirectRequestPayload>& json_schema(json::Tag<InspectorDirectRequestPayload>) {
  static const auto schema = json::Struct<InspectorDirectRequestPayload>("InspectorDirectRequestPayload")
                                 .required("processIdentifier", &InspectorDirectRequestPayload::process_identifier)
                                 .required("method", &InspectorDirectRequestPayload::method)
                                 .defaulted("params", &InspectorDirectRequestPayload::params);
  return schema;
}

namespace {

// Agent replies can contain text that is not valid UTF-8; such bytes are replaced so that the rest
// of the reply still gets through.
http::Response json_answer(const nlohmann::json& body) {
  return http::Response::json(200, json::dump(body, json::InvalidUtf8::replace));
}

http::Response refused_method(std::string_view method) {
  return error_response(error::AppError::bad_request(fmt::format("Unsupported inspector proxy method `{}`.", method)));
}

}  // namespace

bool is_allowed_inspector_proxy_method(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kAllowed = {
      "Inspector.getInfo",  "Runtime.ping",     "View.get",         "View.getHierarchy",  "View.getProperties",
      "View.listActions",   "View.setProperty", "View.perform",     "View.evaluateScript",
  };
  // The comparison is exact and case-sensitive: "View.get" passes, "view.get" does not. Callers
  // trim the name first.
  return std::find(kAllowed.begin(), kAllowed.end(), method) != kAllowed.end();
}

// Must stay in step with the checks in `inspector_request`, or the two would disagree about the
// same body. The request is only read, so it can still be handed on afterwards.
std::optional<http::Response> inspector_request_refusal(const http::Request& request) {
  auto payload = api::read_body<InspectorRequestPayload>(request);
  if (!payload.ok()) return std::move(payload).error();
  std::string method(text::trim_unicode(payload->method));
  if (!is_allowed_inspector_proxy_method(method)) return refused_method(method);
  return std::nullopt;
}

void inspector_request(const AppState& state, http::Request request, http::Responder respond) {
  auto payload = api::read_body<InspectorRequestPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  // Blanks around the name are dropped for the check and for the agent alike: " View.get " is sent
  // as "View.get". The name gets a string of its own because it has to outlive the payload.
  std::string method(text::trim_unicode(payload->method));
  if (!is_allowed_inspector_proxy_method(method)) return respond(refused_method(method));
  std::string udid(request.param("udid").value_or(""));
  // The session arrives through a callback that owns the method, the parameters and the responder.
  // It is mutable because it moves them on into the query, so it can serve one call only.
  inspector_session_for_state(
      state, std::move(udid),
      [state, method = std::move(method), params = std::move(payload->params).take(),
       respond = std::move(respond)](error::Result<InspectorSession, std::string> found) mutable {
        if (!found.ok()) return respond(error_response(error::AppError::native(std::move(found).error())));
        // Shared because the query's callback still needs the session's info, process and
        // transport for the answer; its copy of the pointer keeps the session alive until then.
        auto session = std::make_shared<const InspectorSession>(std::move(found).value());
        query_inspector_session(state.inspectors, *session, std::move(method), std::move(params),
                                [session, respond = std::move(respond)](InspectorQueryResult result) {
                                  if (!result.ok())
                                    return respond(error_response(error::AppError::native(std::move(result).error())));
                                  // `inspector` tells the client which agent answered, next to the
                                  // `result` that the agent gave.
                                  respond(json_answer(nlohmann::json{{"inspector", inspector_metadata(session->info.get(), nlohmann::json(),
                                                                                            session->process_identifier,
                                                                                            session->transport)},
                                                           {"result", std::move(*result)}}));
                                });
      });
}

void inspector_direct_request(const AppState& state, http::Request request, http::Responder respond) {
  auto payload = api::read_body<InspectorDirectRequestPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  // Comes before the method check, so a body with process 0 and an unsupported method is told
  // about the process.
  if (payload->process_identifier < 1)
    return respond(error_response(error::AppError::bad_request("`processIdentifier` must be a positive process id.")));
  std::string method(text::trim_unicode(payload->method));
  if (!is_allowed_inspector_proxy_method(method)) return respond(refused_method(method));
  // Taken before the call below, because the method is moved there and the order in which
  // arguments are evaluated is not fixed; inside the call it could read an emptied name.
  const auto timeout = inspector_hub_timeout(method);
  state.inspectors.query_with_timeout(payload->process_identifier, std::move(method), std::move(payload->params).take(), timeout,
                                      [respond = std::move(respond)](InspectorQueryResult result) {
                                        if (!result.ok())
                                          return respond(
                                              error_response(error::AppError::native(std::move(result).error())));
                                        // Holds the result alone, without the agent's metadata, as
                                        // no session was looked up on this path.
                                        respond(json_answer(nlohmann::json{{"result", std::move(*result)}}));
                                      });
}

}  // namespace kelmora::api::routes
