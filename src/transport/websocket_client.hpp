#pragma once
// A WebSocket client over plain TCP: parses a ws:// URL, resolves its host, connects and
// performs the handshake with the client's default settings, and hands back the connection
// as an `http::WebSocket`. There is no TLS: a wss:// URL fails at the connection step.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "http/websocket.hpp"

namespace kelmora::transport {

//! Why no connection was made.
struct WebSocketConnectFailure {
  enum class Kind {
    InvalidUrl,  //!< the URL cannot be made into a handshake request
    Connect,     //!< resolving, connecting or the handshake failed
  };
  Kind kind = Kind::Connect;
  std::string message;
};

using WebSocketConnectDone =
    std::function<void(error::Result<std::shared_ptr<http::WebSocket>, WebSocketConnectFailure>)>;

//! Connects to `url` (ws://host[:port]/path?query; port 80 by default). The handshake GETs the
//! path and query, with an "Origin" header of `origin` when it is given and a valid header
//! value (no byte below 32 but tab, no 127). No time limits beyond the client's defaults.
//! Runs on the clients' I/O thread; `done` is called there, once.
void connect_websocket(std::string url, std::optional<std::string> origin, WebSocketConnectDone done);

//! The same, with the new connection served on the thread that serves `neighbour` when that is
//! a socket of this layer (an accepted one, say), so that both live and end together; on the
//! clients' I/O thread otherwise.
void connect_websocket_beside(http::WebSocket& neighbour, std::string url, std::optional<std::string> origin,
                              WebSocketConnectDone done);

}  // namespace kelmora::transport
