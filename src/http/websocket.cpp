/*
 * Decides whether a request may become a WebSocket and builds the answer that switches protocols.
 * The refusal check returns the status and text of the first condition that fails, or none when
 * the request may go ahead. The accepting answer carries the handler for the server to call, and
 * checks nothing itself.
 */
#include "http/websocket.hpp"

#include "http/message.hpp"
#include "text/ascii.hpp"

namespace kelmora::http {

namespace {

// True when the comma-separated header `name` holds `token` (ASCII case ignored).
bool header_has_token(const Request& request, std::string_view name, std::string_view token) {
  // A header may be sent as several fields, so the scan goes on past a field without the token.
  for (const auto& [field, value] : request.headers.fields()) {
    if (!text::equals_ignoring_ascii_case(field, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // For "keep-alive, Upgrade" the comma is at 10: the first item is "keep-alive", the second "
      // Upgrade", trimmed before comparing. Without a comma the item is all that is left.
      auto item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (text::equals_ignoring_ascii_case(item, token)) return true;
      // Needed before the step below: `npos + 1` wraps to 0, which would remove nothing and loop
      // forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

std::optional<std::pair<int, std::string>> websocket_upgrade_refusal(const Request& request) {
  if (request.method != "GET") return std::pair{405, std::string("WebSocket upgrades must use GET.")};
  if (!header_has_token(request, "connection", "upgrade"))
    return std::pair{400, std::string("The Connection header does not ask for an upgrade.")};
  if (!header_has_token(request, "upgrade", "websocket"))
    return std::pair{400, std::string("The Upgrade header does not name websocket.")};
  // A missing header gives an empty optional, which differs from "13", so it is refused here too.
  if (request.headers.get("sec-websocket-version") != std::optional<std::string_view>("13"))
    return std::pair{400, std::string("The Sec-WebSocket-Version header is not 13.")};
  if (!request.headers.contains("sec-websocket-key"))
    return std::pair{400, std::string("The Sec-WebSocket-Key header is missing.")};
  return std::nullopt;
}

Response websocket_accept(WebSocketHandler on_open) {
  Response response = Response::empty(101);
  response.upgrade = std::make_shared<WebSocketHandler>(std::move(on_open));
  return response;
}

}  // namespace kelmora::http
