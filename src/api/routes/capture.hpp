#pragma once
// Screenshots and screen recordings of a device: GET /api/simulators/{udid}/screenshot.png
// (`bezel` query flag), POST …/screen-recording (one-shot, {"seconds"}), POST
// …/screen-recording/start and POST …/screen-recording/{recording_id}/stop. Bodies are the raw
// PNG and MP4 bytes, never cached by the client.
#include <optional>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

struct ScreenshotPngQuery {
  std::optional<std::string> bezel;
};

struct ScreenRecordingPayload {
  std::optional<double> seconds;
};

//! The longest one-shot recording the route accepts, in seconds.
inline constexpr double kMaxApiRecordingSeconds = 120;

void screenshot_png(const AppState& state, http::Request request, http::Responder respond);
void screen_recording(const AppState& state, http::Request request, http::Responder respond);
void start_screen_recording(const AppState& state, http::Request request, http::Responder respond);
void stop_screen_recording(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
