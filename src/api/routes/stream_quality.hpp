#pragma once
// GET and POST /api/stream-quality: the stream settings in force, and a change of them.
#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! GET /api/stream-quality.
void stream_quality(const AppState& state, http::Request request, http::Responder respond);
//! POST /api/stream-quality.
void set_stream_quality(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
