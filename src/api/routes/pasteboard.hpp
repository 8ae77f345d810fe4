#pragma once
// GET and POST /api/simulators/{udid}/pasteboard: a simulator's pasteboard text, read and
// written through the simulator tool exactly as it is (no trimming; the empty text too).
#include <string>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

struct PasteboardPayload {
  std::string text;
};

void get_pasteboard(const AppState& state, http::Request request, http::Responder respond);
void set_pasteboard(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
