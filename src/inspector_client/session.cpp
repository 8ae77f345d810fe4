/*
 * Names a session's transport by visiting its variant; `Label` has no catch-all overload, so a new
 * alternative fails to compile until it gets a label.
 */
#include "inspector_client/session.hpp"

namespace kelmora::inspector_client {

std::string_view InspectorSessionTransport::label() const {
  struct Label {
    std::string_view operator()(const WebSocket&) const { return "websocket"; }
    std::string_view operator()(const RemoteWebSocket&) const { return "remote-websocket"; }
    std::string_view operator()(const TcpNdjson&) const { return "tcp+ndjson"; }
  };
  return std::visit(Label{}, value);
}

}  // namespace kelmora::inspector_client
