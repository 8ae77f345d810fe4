#pragma once
// The client statistics routes: browsers report their stream statistics, and the reports the
// service keeps can be listed.
#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! GET /api/client-stream-stats: {"clientStreams": [the kept reports, oldest first]}.
void client_stream_stats(const AppState& state, http::Request request, http::Responder respond);

//! POST /api/client-stream-stats: one report. 400 "Request body must include `clientId` and
//! `kind`." when either is blank; otherwise it feeds the foreground registry, is stored, and the
//! answer is {"ok": true}.
void record_client_stream_stats(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
