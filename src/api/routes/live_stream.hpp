#pragma once
// The live-stream routes of a device outside WebRTC: the control WebSocket
// (GET /api/simulators/{udid}/control and /input), the display refresh
// (POST /api/simulators/{udid}/refresh) and the retired GET /api/simulators/{udid}/h264.
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "http/message.hpp"
#include "http/websocket.hpp"

namespace kelmora::api::routes {

//! Accepts the upgrade, then runs the simulator loop or, for an Android id, the Android loop.
void control_socket(const AppState& state, http::Request request, http::Responder respond);
//! Starts the simulator's session, greets with {"type":"ready","udid":…} and feeds every
//! control message to the connection's control queue. Sends nothing else.
void handle_control_socket(std::shared_ptr<http::WebSocket> socket, AppState state, std::string device_id);

void refresh_stream(const AppState& state, http::Request request, http::Responder respond);
void removed_h264_stream(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
