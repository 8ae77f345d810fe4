#include "api/routes/webkit_socket.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/error_response.hpp"
#include "http/websocket.hpp"
#include "webkit/targets.hpp"
#include "webkit/target_relay.hpp"

namespace kelmora::api::routes {

void webkit_target_socket(const AppState& state, http::Request request, http::Responder respond) {
  if (auto refusal = http::websocket_upgrade_refusal(request))
    return respond(http::Response::text(refusal->first, std::move(refusal->second)));
  std::string udid(request.param("udid").value_or(""));
  std::string target_id(request.param("target_id").value_or(""));
  // A target that names no page, or whose page the daemon no longer had a moment ago, is
  // refused before the upgrade: a front end retrying it costs no daemon connection each time.
  if (auto decoded = webkit::decode_target_id(target_id); !decoded.ok())
    return respond(error_response(error::AppError::not_found(decoded.error().message())));
  if (state.webkit_relays->known_gone(udid, target_id))
    return respond(error_response(
        error::AppError::not_found(fmt::format("WebKit target {} is no longer available.", target_id))));
  respond(http::websocket_accept([relays = state.webkit_relays, udid = std::move(udid),
                                  target_id = std::move(target_id)](std::shared_ptr<http::WebSocket> socket) {
    relays->attach(std::move(socket), udid, target_id);
  }));
}

}  // namespace kelmora::api::routes
