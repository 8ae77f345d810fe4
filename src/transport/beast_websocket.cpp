/*
 * Carries messages both ways over one Beast stream. Public calls post their work to the stream's
 * executor, where the flags and queues are changed. Sends and the close frame line up in outbox_,
 * and pump() writes the front entry, then calls itself again from the completion handler. Reading
 * works in one of two modes, chosen by whichever call runs first: start_reading() pushes each
 * frame to a callback, while read_message() hands out one message per request. Once closing_ is
 * set, new sends fail at once.
 */
#include "transport/beast_websocket.hpp"

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace kelmora::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A peer that sends its close frame and hangs up at once fails the closing handshake's
// teardown with not_connected: still a close.
bool clean_end(const error_code& ec) {
  // operation_aborted is what a pending read gets when abort() closes the socket under it, so a
  // local abort is reported like a close by the peer.
  return ec == beast::websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::not_connected;
}

// Held by an operation's handler: when the operation is dropped without running (its context
// stopped for good), the continuations the socket keeps for it go too. They may hold the
// socket itself, which would otherwise never be freed.
struct DropGuard {
  // Handlers can be copied, so the guard is held by shared pointer: on_drop runs when the last
  // copy goes, and only if no copy was called.
  std::function<void()> on_drop;
  bool ran = false;
  ~DropGuard() {
    if (!ran && on_drop) on_drop();
  }
};

}  // namespace

BeastWebSocket::BeastWebSocket(Stream stream, std::shared_ptr<void> keepalive)
    : keepalive_(std::move(keepalive)), ws_(std::move(stream)) {}

void BeastWebSocket::send_text(std::string text, std::function<void(bool)> sent) {
  SendDone done;
  // Without a callback, done stays empty, and the code that completes an entry tests for that
  // before calling it.
  if (sent) done = [sent = std::move(sent)](error::Result<void, std::string> result) { sent(result.ok()); };
  enqueue({OutKind::Text, std::move(text), std::move(done)});
}

void BeastWebSocket::send_message(Message message, SendDone done) {
  OutKind kind = OutKind::Text;
  switch (message.kind) {
    case Message::Kind::Text: kind = OutKind::Text; break;
    case Message::Kind::Binary: kind = OutKind::Binary; break;
    case Message::Kind::Ping: kind = OutKind::Ping; break;
    case Message::Kind::Pong: kind = OutKind::Pong; break;
  }
  enqueue({kind, std::move(message.data), std::move(done)});
}

void BeastWebSocket::enqueue(Outgoing outgoing) {
  // closing_ is tested inside the posted task, not in the caller: a send posted before a close is
  // still queued ahead of the close frame, and one posted after it fails.
  asio::post(ws_.get_executor(), [self = shared_from_this(), outgoing = std::move(outgoing)]() mutable {
    if (self->closing_) {
      if (outgoing.sent) outgoing.sent(std::string("the WebSocket is closing"));
      return;
    }
    self->outbox_.push_back(std::move(outgoing));
    self->pump();
  });
}

void BeastWebSocket::start_reading(std::function<void(Frame)> on_frame, std::function<void(std::string)> on_end) {
  asio::post(ws_.get_executor(),
             [self = shared_from_this(), on_frame = std::move(on_frame), on_end = std::move(on_end)]() mutable {
               // A second start, or a start after read_message(), is ignored and its callbacks are
               // dropped uncalled: a stream allows one read at a time.
               if (self->reading_ || self->pulling_) return;
               self->reading_ = true;
               self->on_frame_ = std::move(on_frame);
               self->on_end_ = std::move(on_end);
               self->read();
             });
}

void BeastWebSocket::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) {
      // Both callbacks leave the members before the end is reported. They may hold the socket, and
      // keeping them would make a cycle that never frees it.
      auto end = std::exchange(self->on_end_, {});
      self->on_frame_ = {};
      if (end) end(clean_end(ec) ? std::string() : ec.message());
      return;
    }
    Frame frame{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
    self->buffer_.consume(self->buffer_.size());
    if (self->on_frame_) self->on_frame_(std::move(frame));
    // The next read starts after the frame callback has returned, so frames arrive one by one and
    // in order.
    self->read();
  });
}

void BeastWebSocket::read_message(ReadDone done) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
    // One request may wait at a time. It is answered from arrived_ first, then from the recorded
    // end, and only then by reading on, so messages that came before the end are delivered before
    // it.
    if (self->reading_ || self->waiter_) {
      done(std::string("another read is in progress"));
      return;
    }
    if (!self->pulling_) {
      self->pulling_ = true;
      // The callback is stored inside ws_, a member of this object; a shared pointer in it would
      // keep the socket alive forever.
      std::weak_ptr<BeastWebSocket> weak = self;
      self->ws_.control_callback([weak](beast::websocket::frame_type kind, beast::string_view payload) {
        auto socket = weak.lock();
        // A close frame is not handed out as a message: the read itself ends with an error, which
        // finish_pull() records.
        if (!socket || kind == beast::websocket::frame_type::close) return;
        Message message{kind == beast::websocket::frame_type::ping ? Message::Kind::Ping : Message::Kind::Pong,
                        std::string(payload)};
        // A control frame can answer the request while the read goes on. Say a ping answers
        // request 1 and a text completes before request 2: the text goes to arrived_, and request
        // 2 takes it from there without a new read.
        if (auto waiter = std::exchange(socket->waiter_, {}))
          waiter(std::optional<Message>(std::move(message)));
        else
          socket->arrived_.push_back(std::move(message));
      });
    }
    if (!self->arrived_.empty()) {
      Message next = std::move(self->arrived_.front());
      self->arrived_.pop_front();
      done(std::optional<Message>(std::move(next)));
      return;
    }
    if (self->ended_) {
      done(*self->ended_);
      return;
    }
    self->waiter_ = std::move(done);
    self->pull();
  });
}

void BeastWebSocket::pull() {
  // A read left running by a control frame serves the next request too; starting another would put
  // two reads on the stream.
  if (pull_in_flight_) return;
  pull_in_flight_ = true;
  auto guard = std::make_shared<DropGuard>();
  guard->on_drop = [weak = weak_from_this()] {
    // The continuations move into locals, so the members are already empty when these are
    // destroyed, and the locked pointer keeps the socket alive until then.
    if (auto socket = weak.lock()) {
      auto waiter = std::exchange(socket->waiter_, {});
      auto queued = std::exchange(socket->outbox_, {});
    }
  };
  ws_.async_read(buffer_, [self = shared_from_this(), guard](error_code ec, std::size_t) {
    guard->ran = true;
    self->pull_in_flight_ = false;
    if (ec) {
      // A clean end is an empty optional, a failure is the error's text; both are final.
      if (clean_end(ec))
        self->finish_pull(std::optional<Message>());
      else
        self->finish_pull(ec.message());
      return;
    }
    Message message{self->ws_.got_text() ? Message::Kind::Text : Message::Kind::Binary,
                    beast::buffers_to_string(self->buffer_.data())};
    self->buffer_.consume(self->buffer_.size());
    if (auto waiter = std::exchange(self->waiter_, {}))
      waiter(std::optional<Message>(std::move(message)));
    else
      self->arrived_.push_back(std::move(message));
  });
}

void BeastWebSocket::finish_pull(error::Result<std::optional<Message>, std::string> end) {
  // Kept for good, so each later request gets the same end once arrived_ is empty.
  ended_ = std::move(end);
  if (auto waiter = std::exchange(waiter_, {})) waiter(*ended_);
}

void BeastWebSocket::close() { close(static_cast<std::uint16_t>(beast::websocket::close_code::normal), {}); }

void BeastWebSocket::close(std::uint16_t code, std::string reason) {
  // A control frame carries at most 125 bytes, and the close code takes 2 of them.
  if (reason.size() > 123) reason.resize(123);  // what a close frame holds
  asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    if (self->closing_) return;
    self->closing_ = true;
    // Queued behind the messages already accepted, which are therefore written first.
    self->outbox_.push_back({OutKind::Close, std::move(reason), {}, code});
    self->pump();
  });
}

void BeastWebSocket::abort() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    auto dropped = std::exchange(self->outbox_, {});
    // A write under way keeps its own entry until its handler runs.
    std::size_t first = 0;
    // The write's handler takes outbox_.front() and pops it, so that entry has to be there when it
    // runs. With three entries and a write under way, entry 0 goes back and entries 1 and 2 fail
    // here.
    if (self->writing_ && !dropped.empty()) {
      self->outbox_.push_back(std::move(dropped.front()));
      first = 1;
    }
    for (std::size_t i = first; i < dropped.size(); ++i)
      if (dropped[i].sent) dropped[i].sent(std::string("the WebSocket was aborted"));
    error_code ignored;
    auto& socket = beast::get_lowest_layer(self->ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

void BeastWebSocket::fail_queued(const std::string& why) {
  // The queue is emptied before the first callback runs.
  auto rest = std::exchange(outbox_, {});
  for (auto& entry : rest)
    if (entry.sent) entry.sent(why);
}

void BeastWebSocket::pump() {
  if (writing_ || outbox_.empty()) return;
  writing_ = true;
  // The entry stays in the queue during the write, because the write's buffer points into its
  // data. Appending to a deque leaves references to its elements valid.
  auto& next = outbox_.front();
  auto self = shared_from_this();
  auto guard = std::make_shared<DropGuard>();
  guard->on_drop = [weak = weak_from_this()] {
    if (auto socket = weak.lock()) {
      auto waiter = std::exchange(socket->waiter_, {});
      auto queued = std::exchange(socket->outbox_, {});
    }
  };
  auto written = [self, guard](error_code ec, std::size_t = 0) {
    guard->ran = true;
    // The entry is popped and writing_ cleared before the callback runs, so it sees the queue in a
    // settled state. The size parameter has a default because pings and pongs complete with an
    // error code alone.
    auto done = std::move(self->outbox_.front().sent);
    self->outbox_.pop_front();
    self->writing_ = false;
    if (done) {
      if (ec)
        done(ec.message());
      else
        done({});
    }
    if (ec) {
      self->fail_queued(ec.message());
      return;
    }
    self->pump();
  };
  switch (next.kind) {
    // Nothing can be queued after this entry, since closing_ is set, so the handler clears the
    // queue and does not pump again.
    case OutKind::Close: {
      beast::websocket::close_reason reason(static_cast<beast::websocket::close_code>(next.close_code), next.data);
      ws_.async_close(reason, [self](error_code) {
        self->writing_ = false;
        self->outbox_.clear();
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    case OutKind::Ping:
    case OutKind::Pong: {
      // A ping_data holds 125 bytes and cannot be built from more. A payload of 126 fails through
      // a posted call of the same handler, so it completes later, as a real write would.
      if (next.data.size() > beast::websocket::ping_data::static_capacity) {
        asio::post(ws_.get_executor(), [written] { written(make_error_code(boost::system::errc::message_size)); });
        return;
      }
      beast::websocket::ping_data payload(next.data.data(), next.data.size());
      if (next.kind == OutKind::Ping)
        ws_.async_ping(payload, [written](error_code ec) { written(ec); });
      else
        ws_.async_pong(payload, [written](error_code ec) { written(ec); });
      return;
    }
    case OutKind::Text:
    case OutKind::Binary:
      // The stream keeps this setting between messages, so it is set before each write.
      ws_.text(next.kind == OutKind::Text);
      ws_.async_write(asio::buffer(next.data), written);
      return;
  }
}

}  // namespace kelmora::transport
