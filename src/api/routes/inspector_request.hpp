#pragma once
// The two inspector request routes. POST /api/simulators/{udid}/inspector/request sends one
// allowed agent method to the agent that discovery finds for the simulator's app and answers
// its result with the session's metadata. POST /api/inspector/request, which other service
// instances call, sends it to the agent of a process connected to this service's hub.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "http/message.hpp"
#include "json/held.hpp"

namespace kelmora::api::routes {

struct InspectorRequestPayload {
  std::string method;
  json::Held params;  //!< null when absent
};

struct InspectorDirectRequestPayload {
  std::int64_t process_identifier = 0;
  std::string method;
  json::Held params;  //!< null when absent
};

//! The nine methods the routes forward, compared exactly (callers trim first).
bool is_allowed_inspector_proxy_method(std::string_view method);

void inspector_request(const AppState& state, http::Request request, http::Responder respond);
//! The refusals of `inspector_request` that come before its device is looked up: a body the
//! JSON reader refuses, a method off the allow-list.
std::optional<http::Response> inspector_request_refusal(const http::Request& request);
void inspector_direct_request(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
