// The WebSocket carrier: the agent connects to the service's agent route, announces itself with
// an Inspector.ready event, answers each request message with one reply message, and connects
// again (after a pause) whenever the connection ends, until the app stops.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/simapp/agent_io.hpp"
#include "text/json.hpp"

namespace kelmora::platform::simapp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

//! One connection: its stream and the messages waiting to be written (one write at a time).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::any_io_executor executor) : ws(std::move(executor)) {}

  websocket::stream<beast::tcp_stream> ws;
  // True from the finished handshake until the read loop ends or a write fails. send and close do
  // nothing while it is false.
  bool open = false;

  void send(std::string text) {
    if (!open || closing_) return;
    queue_.push_back(std::move(text));
    // Size one means the queue was empty and no drain is running; otherwise the running one picks
    // the message up.
    if (queue_.size() == 1) asio::co_spawn(ws.get_executor(), drain(shared_from_this()), asio::detached);
  }

  //! A close frame, once; the read in progress then ends.
  void close() {
    if (!open || closing_) return;
    // Set before the queue is looked at: from here send refuses new messages, so the queue can
    // only shrink. If replies are still waiting, drain writes them first and then sends the close
    // frame, so none is cut off.
    closing_ = true;
    if (!queue_.empty()) return;  // the writer closes when it is done
    ws.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
  }

 private:
  static asio::awaitable<void> drain(std::shared_ptr<Connection> self) {
    while (!self->queue_.empty()) {
      beast::error_code ec;
      co_await self->ws.async_write(asio::buffer(self->queue_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Makes later sends, delayed replies included, drop their text instead of queueing it on a
        // broken stream.
        self->open = false;
        self->queue_.clear();
        co_return;
      }
      self->queue_.pop_front();
    }
    // Reached with closing_ set when close found messages queued and left the frame to this
    // coroutine.
    if (self->closing_) {
      beast::error_code ec;
      co_await self->ws.async_close(websocket::close_code::going_away, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::deque<std::string> queue_;
  bool closing_ = false;
};

//! Sends `reply` after `delay` on `connection`, unless it is gone by then.
asio::awaitable<void> delayed_reply(std::shared_ptr<Connection> connection, AgentLife& life, Json reply,
                                    std::chrono::milliseconds delay) {
  const bool waited = co_await pause(life, delay);
  // The reply stays tied to the connection its request came on: if that has ended, send drops it,
  // and it does not move to the next connection.
  if (waited) connection->send(kelmora::json::dump(reply));
}

//! One connection's life; returns when it ends (true when it was established).
asio::awaitable<bool> session(const AgentCore& core, AgentLife& life) {
  const auto& endpoint = core.settings().endpoint;
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(executor);
  // Before the handshake is done there is no WebSocket to close politely, so the TCP stream is
  // closed and a pending connect or handshake fails. A resolve in progress is not ended by this,
  // hence the stopping() checks after the awaits below.
  AgentLife::Hook hook(life, [&] {
    if (connection->open) connection->close();
    else beast::get_lowest_layer(connection->ws).close();
  });
  beast::error_code ec;
  tcp::resolver resolver(executor);
  auto addresses = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec || life.stopping()) co_return false;
  auto& stream = beast::get_lowest_layer(connection->ws);
  // Set once for both steps: the TCP connect and the WebSocket handshake share these five seconds.
  stream.expires_after(std::chrono::seconds(5));
  co_await stream.async_connect(addresses, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || life.stopping()) co_return false;
  stream.socket().set_option(tcp::no_delay(true));
  connection->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, "kelmora-simapp");
  }));
  co_await connection->ws.async_handshake(endpoint.host + ":" + std::to_string(endpoint.port), endpoint.target,
                                          asio::redirect_error(asio::use_awaitable, ec));
  // Only a failed handshake is logged; a failed resolve or connect returns silently and is retried
  // by the caller.
  if (ec || life.stopping()) {
    if (ec) agent_log(core, "Inspector agent could not connect to the service: " + ec.message());
    co_return false;
  }
  // Without this the connect deadline would stay in force and cut a connection that is merely
  // waiting for requests.
  stream.expires_never();
  connection->ws.text(true);
  // Must come before the ready event, since send drops everything while open is false.
  connection->open = true;
  agent_log(core, "Inspector agent connected over WebSocket to " + endpoint.host + ":" + std::to_string(endpoint.port));
  connection->send(kelmora::json::dump(core.ready_event()));

  beast::flat_buffer buffer;
  for (;;) {
    co_await connection->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto message = kelmora::json::parse_nlohmann(beast::buffers_to_string(buffer.data()), false);
    // async_read appends to the buffer, so a message left in it would be joined to the next one.
    buffer.consume(buffer.size());
    auto answer = core.answer(message);
    if (!answer.reply) continue;
    if (answer.delay.count() == 0) connection->send(kelmora::json::dump(*answer.reply));
    else asio::co_spawn(executor, delayed_reply(connection, life, std::move(*answer.reply), answer.delay), asio::detached);
  }
  // Delayed replies still hold the connection; clearing open makes their send a no-op.
  connection->open = false;
  if (!life.stopping()) agent_log(core, "Inspector agent WebSocket closed: " + ec.message());
  co_return true;
}

}  // namespace

asio::awaitable<void> run_websocket_agent(const AgentCore& core, AgentLife& life) {
  Backoff backoff;
  while (!life.stopping()) {
    const bool established = co_await session(core, life);
    // Reset comes before next(), so the pause after a working session does not carry on from
    // earlier failures. A pause follows in either case, which keeps a service that accepts and
    // drops connections from being hammered.
    if (established) backoff.reset();
    const bool waited = co_await pause(life, backoff.next());
    if (!waited) break;
  }
}

}  // namespace kelmora::platform::simapp
