#pragma once
// GET /api/simulators/{udid}/webkit/targets/{target_id}/socket: the WebSocket that relays one
// inspectable WebKit page of a simulator.
#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! Accepts every valid upgrade and hands the connection to the state's relays; whatever goes
//! wrong afterwards only reaches the log.
void webkit_target_socket(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
