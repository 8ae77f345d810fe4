#pragma once
// The camera routes: GET /api/camera/webcams; GET, POST and DELETE
// /api/simulators/{udid}/camera; POST /api/simulators/{udid}/camera/source. Each runs one camera
// operation as one blocking-pool task and answers its JSON value.
#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

void camera_webcams(const AppState& state, http::Request request, http::Responder respond);
void camera_status(const AppState& state, http::Request request, http::Responder respond);
void start_camera(const AppState& state, http::Request request, http::Responder respond);
void switch_camera_source(const AppState& state, http::Request request, http::Responder respond);
void stop_camera(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
