#pragma once
// Serving an emulated DevTools target on a browser's WebSocket: each request is answered by the
// method table, its events and then its answer are sent, and only then is the next message
// read. The loop ends when the browser goes away or a message cannot be read, parsed or
// answered.
#include <functional>
#include <memory>
#include <string>

#include "devtools/inspector_query.hpp"
#include "devtools/target_runtime.hpp"
#include "error/result.hpp"
#include "http/websocket.hpp"

namespace kelmora::devtools {

//! Runs the loop to its end, logs an error end at debug level and drops the connection; then
//! `ended`.
void handle_socket(std::shared_ptr<http::WebSocket> socket, ChromeDevToolsTargetRuntime runtime,
                   std::shared_ptr<const InspectorQuery> link, std::function<void()> ended = {});

//! The loop itself: success at the browser's close or the end of the stream, else why it ended.
void handle_socket_inner(std::shared_ptr<http::WebSocket> socket, ChromeDevToolsTargetRuntime runtime,
                         std::shared_ptr<const InspectorQuery> link,
                         std::function<void(error::Result<void, std::string>)> done);

}  // namespace kelmora::devtools
