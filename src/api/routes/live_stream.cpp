/*
 * Serves a device's control WebSocket, its display refresh and the retired H.264 route. A
 * simulator's control socket passes through fixed stages: the upgrade check, the session's lookup
 * and start, the ready message, then reading, where each frame is parsed and pushed into a queue
 * made for that connection. The frame and close callbacks share one connection object, whose
 * emptied sender marks the end of control input. A refused upgrade is answered over HTTP; once the
 * socket is open, a failure can only close it.
 */
#include "api/routes/live_stream.hpp"

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/error_response.hpp"
#include "control/android_control_socket.hpp"
#include "control/control_message.hpp"
#include "control/control_queue.hpp"
#include "api/routes/simulators.hpp"
#include "env/settings.hpp"
#include "json/text.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"
#include "simulators/registry.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

namespace {

constexpr std::string_view kControlLog = "kelmora::api::routes::control";
constexpr std::uint16_t kPolicyViolation = 1008;
constexpr std::string_view kQueueFullReason = "Too many queued control messages.";

// What one connection keeps between its frames: the queue's sending end while it reads. The
// socket holds its reading callbacks, which hold this; a weak link back keeps the two from
// owning each other when the server stops without running the callbacks.
struct ControlConnection {
  std::string device_id;
  // Empty once the connection takes no more messages. `on_control_frame` tests it first, so frames
  // that arrive after a close was requested are dropped.
  control::ControlSender sender;
  std::weak_ptr<http::WebSocket> socket;
};

// Turns one frame into at most one queued message. Unreadable input costs only that frame: the
// socket stays open and the next frame is handled as usual.
void on_control_frame(const std::shared_ptr<ControlConnection>& connection, http::WebSocket::Frame frame) {
  if (!connection->sender) return;
  // Only binary frames are checked, because the WebSocket standard requires text frames to be
  // UTF-8 while binary ones may hold any bytes.
  if (!frame.text && !text::is_valid_utf8(frame.data)) return;
  auto message = control::read_control_message(frame.data);
  if (!message.ok()) {
    logging::debug(kControlLog, "Invalid control message for {}: {}", connection->device_id, message.error());
    return;
  }
  switch (connection->sender.send(std::move(*message))) {
    case control::ControlSend::queued: return;
    case control::ControlSend::full:
      // A client this far ahead of the device is flooding it: the connection ends, and with
      // it what waits.
      logging::warn(kControlLog, "Closing control WebSocket for {}: {}", connection->device_id, kQueueFullReason);
      // Emptied before the close, so that frames still delivered while the socket shuts down
      // return at the first test instead of being sent and logged again.
      connection->sender = {};
      if (auto socket = connection->socket.lock()) socket->close(kPolicyViolation, std::string(kQueueFullReason));
      return;
    // The queue takes nothing more, so reading on would be pointless. The policy code is kept for
    // clients that flood the queue; this close carries none.
    case control::ControlSend::closed:
      connection->sender = {};
      if (auto socket = connection->socket.lock()) socket->close();
      return;
  }
}

// A device that stops running ends its control sockets with this close frame.
constexpr std::uint16_t kDeviceEndedCloseCode = 1001;  // going away
constexpr std::string_view kDeviceEndedReason = "The device is no longer running.";

// Returns the listener's id, which the caller must hand back to `remove_device_end_listener` when
// the socket ends. The weak pointer keeps a listener held by the session from prolonging the
// socket's life.
std::uint64_t close_when_device_ends(const std::shared_ptr<http::WebSocket>& socket,
                                     const simulators::session::SimulatorSession& session) {
  return session.on_device_end([weak = std::weak_ptr<http::WebSocket>(socket)] {
    if (auto open = weak.lock()) open->close(kDeviceEndedCloseCode, std::string(kDeviceEndedReason));
  });
}

}  // namespace

// Each stage runs in the callback of the one before. The captured `socket` keeps the WebSocket
// alive across both asynchronous steps; after that the connection object refers to it only weakly.
void handle_control_socket(std::shared_ptr<http::WebSocket> socket, AppState state, std::string device_id) {
  state.registry.get_or_create_async(device_id, [socket, state, device_id](
                                                    error::AppResult<simulators::session::SimulatorSession> made) {
    if (!made.ok()) {
      logging::debug(kControlLog, "Failed to create control session for {}: {}", device_id, made.error().message());
      return socket->close();
    }
    auto session = std::move(*made);
    session.ensure_started_async(*state.blocking_pool, [socket, state, device_id, session](error::AppResult<void> started) {
      if (!started.ok()) {
        logging::debug(kControlLog, "Failed to start control session for {}: {}", device_id, started.error().message());
        return socket->close();
      }
      // Sent after the start has succeeded and before reading begins, so a client that waits for
      // it knows the session is running.
      socket->send_text(json::dump(nlohmann::json{{"type", "ready"}, {"udid", device_id}}, json::InvalidUtf8::replace));
      const auto device_end = close_when_device_ends(socket, session);
      auto connection = std::make_shared<ControlConnection>();
      connection->device_id = device_id;
      connection->socket = socket;
      // The queue holds the session until it has ended; the connection's end ends it.
      connection->sender = run_control_queue(state.blocking_pool, device_id, session);
      // Reading starts last, because the callbacks need a finished connection: with the sender
      // still empty, `on_control_frame` would drop the first frames, and the close callback needs
      // the listener id.
      socket->start_reading([connection](http::WebSocket::Frame frame) { on_control_frame(connection, std::move(frame)); },
                            [connection, session, device_end](std::string error) {
                              // The session can outlast this socket, so without the removal each
                              // closed connection would leave a dead listener behind in it.
                              session.remove_device_end_listener(device_end);
                              if (!error.empty())
                                logging::debug(kControlLog, "Control WebSocket closed for {}: {}", connection->device_id, error);
                              connection->sender = {};
                            });
    });
  });
}

void control_socket(const AppState& state, http::Request request, http::Responder respond) {
  if (auto refusal = http::websocket_upgrade_refusal(request))
    return respond(http::Response::text(refusal->first, std::move(refusal->second)));
  std::string device_id(request.param("udid").value_or(""));
  respond(http::websocket_accept([state, device_id](std::shared_ptr<http::WebSocket> socket) {
    // The form of the id alone picks the loop, before any registry lookup, so an Android id never
    // creates a simulator session here.
    if (android::is_android_id(device_id)) return handle_android_control_socket(std::move(socket), state.blocking_pool, device_id);
    handle_control_socket(std::move(socket), state, device_id);
  }));
}

void refresh_stream(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  // An Android id gets a fixed answer naming its stream kind; no session is looked up or started
  // for it.
  if (android::is_android_id(udid)) return respond(http::Response::json(200, R"({"ok":true,"stream":"screenshot"})"));
  state.registry.get_or_create_async(udid, [state, udid, respond](error::AppResult<simulators::session::SimulatorSession> made) {
    if (!made.ok()) return respond(error_response(made.error()));
    auto session = std::move(*made);
    session.ensure_started_async(*state.blocking_pool, [state, udid, respond, session](error::AppResult<void> started) {
      if (!started.ok()) {
        // The next request starts over with a fresh session.
        state.registry.forget(udid);
        return respond(error_response(started.error()));
      }
      // On a pool thread: the refresh waits on the display's queue.
      session.request_refresh_if_due();
      // The answer does not tell whether a refresh was due, only that the session runs and was
      // asked.
      respond(http::Response::json(200, R"({"ok":true})"));
    });
  });
}

// Keeps the old route answering with 410 Gone and the replacement's path. The body is a constant,
// so `{udid}` in it is literal text and not the caller's id.
void removed_h264_stream(const AppState&, http::Request, http::Responder respond) {
  respond(http::Response::json(
      410,
      R"({"error":"H.264 WebSocket video streaming has been removed. Use /api/simulators/{udid}/webrtc/offer.","ok":false})"));
}

}  // namespace kelmora::api::routes
