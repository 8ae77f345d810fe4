#pragma once
// Relays a browser's WebSocket to a DevTools target's own WebSocket: connects upstream with
// the upstream's own origin, then carries every message across unchanged, in both directions,
// until one side closes or fails. No close frame is passed on and none is sent: at the end
// both connections are dropped.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "http/websocket.hpp"

namespace kelmora::devtools {

using RelayDone = std::function<void(error::Result<void, std::string>)>;

//! The relay to its end; a failure is logged at DEBUG. `ended` runs once it is over.
void proxy_websocket(std::shared_ptr<http::WebSocket> browser, std::string upstream_url,
                     std::function<void()> ended = {});

//! The relay itself: connects to `upstream_url` and relays. Success: one side closed or ended
//! its stream; otherwise the error text. Both sockets are dropped before `done` runs.
void proxy_websocket_inner(std::shared_ptr<http::WebSocket> browser, std::string upstream_url, RelayDone done);

//! The message loop between two connected sockets, as `proxy_websocket_inner` runs it once
//! connected: one message at a time, its send awaited before the side it came from is read
//! again; when both sides have one waiting, a coin decides which goes first.
void relay_websocket_messages(std::shared_ptr<http::WebSocket> browser, std::shared_ptr<http::WebSocket> upstream,
                              RelayDone done);

//! The Origin of the upstream handshake: "http://" or "https://" and the authority as written,
//! for a URL that begins with "ws://" or "wss://" (lower case) and has a non-empty authority.
std::optional<std::string> upstream_websocket_origin(std::string_view url);

//! What goes upstream for what the browser sent (none: a close frame or the end of its stream),
//! and the other way round: the same kind with the same bytes, nothing for a close.
std::optional<http::WebSocket::Message> to_upstream_message(std::optional<http::WebSocket::Message> received);
std::optional<http::WebSocket::Message> to_downstream_message(std::optional<http::WebSocket::Message> received);

}  // namespace kelmora::devtools
