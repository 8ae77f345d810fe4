#pragma once
// POST /api/simulators/{udid}/webrtc/offer: one viewer's offer, negotiated on the blocking pool.
#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! POST /api/simulators/{udid}/webrtc/offer.
void webrtc_offer(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
