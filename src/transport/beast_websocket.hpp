#pragma once
// The `http::WebSocket` over a Beast stream, for both ends: the server hands an accepted
// connection to a handler, the client returns one it connected. Internal to src/transport:
// only its .cpp files include this header.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket.hpp"

namespace kelmora::transport {

// Every operation runs on the stream's executor, so the stream is used from one thread;
// public calls from other threads are posted there.
class BeastWebSocket final : public http::WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  //! `keepalive` lives as long as the socket (the server's connection count, say).
  BeastWebSocket(Stream stream, std::shared_ptr<void> keepalive);

  Stream& stream() { return ws_; }

  void send_text(std::string text, std::function<void(bool)> sent) override;
  void start_reading(std::function<void(Frame)> on_frame, std::function<void(std::string)> on_end) override;
  void read_message(ReadDone done) override;
  void send_message(Message message, SendDone done) override;
  void close() override;
  void close(std::uint16_t code, std::string reason) override;
  void abort() override;

 private:
  enum class OutKind { Text, Binary, Ping, Pong, Close };
  struct Outgoing {
    OutKind kind = OutKind::Text;
    std::string data;  // the message, the control payload, or the close reason
    SendDone sent;
    std::uint16_t close_code = 0;
  };

  void enqueue(Outgoing outgoing);
  void read();
  void pull();
  void finish_pull(error::Result<std::optional<Message>, std::string> end);
  void pump();
  void fail_queued(const std::string& why);

  std::shared_ptr<void> keepalive_;
  Stream ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  bool reading_ = false;
  bool closing_ = false;
  std::function<void(Frame)> on_frame_;
  std::function<void(std::string)> on_end_;

  // The pull interface: messages read ahead of a request (control frames seen during a read,
  // a data message that completed after one of them), the one waiting request, and the end.
  bool pulling_ = false;
  bool pull_in_flight_ = false;
  std::deque<Message> arrived_;
  ReadDone waiter_;
  std::optional<error::Result<std::optional<Message>, std::string>> ended_;
};

}  // namespace kelmora::transport
