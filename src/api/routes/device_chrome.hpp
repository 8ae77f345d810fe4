#pragma once
// GET /api/simulators/{udid}/chrome-profile, chrome.png, chrome-button/{button} and
// screen-mask.png: a simulator's device frame, its buttons and its screen mask, drawn by the
// native chrome renderer. Chrome assets may be cached by the client for a day.
#include <optional>
#include <string_view>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

struct ChromePngQuery {
  std::optional<std::string> buttons;
};
struct ChromeButtonPngQuery {
  std::optional<std::string> pressed;
};

//! Content-Type "image/png" and Cache-Control "private, max-age=86400".
http::Headers chrome_asset_headers();
//! Absent stays absent; otherwise trimmed and ASCII lower-cased, true for "1", "on", "yes", "true".
std::optional<bool> parse_query_flag(const std::optional<std::string>& value);

void chrome_profile(const AppState& state, http::Request request, http::Responder respond);
void chrome_png(const AppState& state, http::Request request, http::Responder respond);
void chrome_button_png(const AppState& state, http::Request request, http::Responder respond);
void screen_mask_png(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
