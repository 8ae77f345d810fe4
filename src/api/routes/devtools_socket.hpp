#pragma once
// GET /api/simulators/{udid}/devtools/targets/{target_id}/socket: the WebSocket of one DevTools
// target. "metro-" and "cdp-" targets are relayed to their page's own socket on a discovered
// local endpoint; "kmi-" targets are an app's in-app inspector agent, for which the service
// answers the protocol itself. Failures after the upgrade only reach the debug log.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "error/result.hpp"
#include "http/message.hpp"
#include "http/websocket.hpp"
#include "inspector_client/session.hpp"

namespace kelmora::api::routes {

using SocketSessionDone = std::function<void(error::Result<void, std::string>)>;

//! Accepts every valid upgrade, then serves the target the identifier names.
void chrome_devtools_target_socket(const AppState& state, http::Request request, http::Responder respond);

//! The emulated target "kmi-{pid}": finds the process's agent and runs the emulated endpoint
//! on the socket until it ends.
void chrome_devtools_socket_session(std::shared_ptr<http::WebSocket> socket, const AppState& state, std::string udid,
                                    std::string target_id, SocketSessionDone done);

//! A "metro-" or "cdp-" target: finds the page again in its endpoint's target list and relays
//! the socket to the page's own socket. Only ports that a discovery has seen answering are
//! reached.
void proxied_devtools_socket_session(std::shared_ptr<http::WebSocket> socket, const AppState& state, std::string udid,
                                     std::string target_id, SocketSessionDone done);

//! "react-native" when the session offers it, else "tesselweaver" when it offers that; none
//! otherwise.
std::optional<std::string> chrome_devtools_source_for_session(const InspectorSession& session);

}  // namespace kelmora::api::routes
