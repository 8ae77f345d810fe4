#pragma once
// A WebSocket a handler has accepted: the handler answers with `websocket_accept`, and once the
// server has switched protocols it hands the connection to the handler's callback. Methods may
// be called from any thread; the callbacks run on the connection's own thread and must not block.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace kelmora::http {

struct Request;
struct Response;

class WebSocket {
 public:
  //! One text or binary message as received.
  struct Frame {
    bool text = true;
    std::string data;
  };

  //! One message of any kind, for the pull interface below.
  struct Message {
    enum class Kind { Text, Binary, Ping, Pong };
    Kind kind = Kind::Text;
    std::string data;  //!< the text, the bytes, or the control frame's payload
  };
  //! A message; none at a close frame or the end of the stream; or the error text.
  using ReadDone = std::function<void(error::Result<std::optional<Message>, std::string>)>;
  using SendDone = std::function<void(error::Result<void, std::string>)>;

  virtual ~WebSocket() = default;
  //! Queues one text message; `sent(ok)` runs once it went out or failed.
  virtual void send_text(std::string text, std::function<void(bool)> sent = {}) = 0;
  //! Starts reading, once: `on_frame` for every text and binary message in order, then `on_end`
  //! once, with an empty text for a close frame or the end of the stream and the error text
  //! otherwise. Pings are answered by the connection and not passed on.
  virtual void start_reading(std::function<void(Frame)> on_frame, std::function<void(std::string)> on_end) = 0;
  //! Reads the next message, pings and pongs included (the connection answers pings itself
  //! as well). One read at a time, and never on a socket that `start_reading` serves. A read is
  //! not cancelled: it ends with a message, the end or an error. Data arriving while no read is
  //! outstanding waits in the socket.
  virtual void read_message(ReadDone done) = 0;
  //! Queues one message of any kind behind those queued before; `done` once it was written,
  //! or with the error text.
  virtual void send_message(Message message, SendDone done) = 0;
  //! Sends a normal close frame (after the queued messages) and ends the connection.
  virtual void close() = 0;
  //! The same with a close code and a short reason text (at most 123 bytes); code 0 sends a
  //! close frame that carries neither.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  //! Ends the connection at once without a close frame: queued messages are dropped (their
  //! `sent(false)` runs) and the reader ends as at the end of the stream.
  virtual void abort() = 0;
};

using WebSocketHandler = std::function<void(std::shared_ptr<WebSocket>)>;

//! Why `request` is not a WebSocket upgrade the server can accept (status and text), or none.
std::optional<std::pair<int, std::string>> websocket_upgrade_refusal(const Request& request);

//! The answer that switches protocols and then calls `on_open` with the connection.
Response websocket_accept(WebSocketHandler on_open);

}  // namespace kelmora::http
