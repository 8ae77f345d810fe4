#pragma once
// The accessibility tree routes: GET /api/simulators/{udid}/accessibility-tree answers the
// cached or fresh tree read of the accessibility module; POST …/input-changed drops the
// device's snapshots.
#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! GET /api/simulators/{udid}/accessibility-tree?source=&maxDepth=&includeHidden=&interactiveOnly=
void accessibility_tree(const AppState& state, http::Request request, http::Responder respond);

//! POST /api/simulators/{udid}/input-changed: a client sent the device input outside the service
//! (the command line's own process); the device's snapshots are dropped, so the next read is
//! fresh. Answers {"ok": true}.
void accessibility_input_changed(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
