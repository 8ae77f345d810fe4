#pragma once
// The in-app inspector session of a simulator's app, as the accessibility reads and the
// inspector request routes use it. A session is a plain value
// that discovery makes and the caller owns; nothing keeps it after a call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "json/held.hpp"

namespace kelmora::inspector_client {

//! How a session's agent is reached.
struct InspectorSessionTransport {
  //! Connected to this service's own hub; the session's process identifier names it.
  struct WebSocket {
    bool operator==(const WebSocket&) const = default;
  };
  //! Connected to another service instance that published it in the shared registry.
  struct RemoteWebSocket {
    std::string server_url;
    std::string access_token;
    bool operator==(const RemoteWebSocket&) const = default;
  };
  //! Listening on a TCP port of 127.0.0.1.
  struct TcpNdjson {
    std::uint16_t port = 0;
    bool operator==(const TcpNdjson&) const = default;
  };

  std::variant<WebSocket, RemoteWebSocket, TcpNdjson> value;

  //! "websocket", "remote-websocket" or "tcp+ndjson".
  std::string_view label() const;
  bool operator==(const InspectorSessionTransport&) const = default;
};

//! One reachable agent.
struct InspectorSession {
  //! The hierarchy sources the agent offers ("react-native", "in-app-inspector", …), no repeats.
  std::vector<std::string> available_sources;
  InspectorSessionTransport transport;
  //! The agent's info object.
  json::Held info = json::Held::empty_object();
  std::int64_t process_identifier = 0;
};

using InspectorSessionDone = std::function<void(error::Result<InspectorSession, std::string>)>;

}  // namespace kelmora::inspector_client

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using inspector_client::InspectorSessionTransport;
using inspector_client::InspectorSession;
}  // namespace kelmora::api::routes
