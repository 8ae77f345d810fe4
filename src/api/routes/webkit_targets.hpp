#pragma once
// GET /api/simulators/{udid}/webkit/targets: the inspectable web pages of a simulator, from the
// simulator's WebKit discovery monitor. Always 200: problems are the answer's warnings. Only a
// simulator of the inventory gets a monitor; any other UDID is answered at once as one without
// an inspector socket.
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! The origin absolute socket URLs are made from: the Origin header (empty stays empty) when it
//! is text, else "http://" and the Host header when that is text, else none.
std::optional<std::string> request_origin(const http::Headers& headers);

//! GET /api/simulators/{udid}/webkit/targets.
void webkit_targets(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
