#include "api/routes/webkit_socket.hpp"

#include <memory>
#include <string>

#include "http/websocket.hpp"
#include "webkit/target_relay.hpp"

namespace kelmora::api::routes {

void webkit_target_socket(const AppState& state, http::Request request, http::Responder respond) {
  if (auto refusal = http::websocket_upgrade_refusal(request))
    return respond(http::Response::text(refusal->first, std::move(refusal->second)));
  std::string udid(request.param("udid").value_or(""));
  std::string target_id(request.param("target_id").value_or(""));
  respond(http::websocket_accept([relays = state.webkit_relays, udid = std::move(udid),
                                  target_id = std::move(target_id)](std::shared_ptr<http::WebSocket> socket) {
    relays->attach(std::move(socket), udid, target_id);
  }));
}

}  // namespace kelmora::api::routes
