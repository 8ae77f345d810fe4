// The loopback line carrier: the agent listens on 127.0.0.1 (the configured port, else the first
// free one of 47370-47402); on each connection it first writes an Inspector.ready event line,
// then answers every request line with one reply line. Lines longer than 1 MiB end the
// connection.
#include <deque>
#include <memory>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/simapp/agent_io.hpp"
#include "text/json.hpp"

namespace kelmora::platform::simapp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

// Becomes the streambuf's maximum size in serve: a read that fills the buffer without finding a
// newline completes with an error, and that ends the loop there.
constexpr std::size_t kLineLimit = 1024 * 1024;

//! One accepted connection and its lines waiting to be written (one write at a time).
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  explicit Peer(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;

  void send(const Json& message) {
    if (!socket.is_open()) return;
    queue_.push_back(kelmora::json::dump(message) + "\n");
    // The line being written stays at the front until its write is done, so a size of one means no
    // drain is running. Starting one in any other case would put two writes on the socket at once.
    if (queue_.size() == 1) asio::co_spawn(socket.get_executor(), drain(shared_from_this()), asio::detached);
  }

 private:
  // Takes the shared_ptr by value, so the Peer with its socket and queued text outlives serve
  // while a write is pending.
  static asio::awaitable<void> drain(std::shared_ptr<Peer> self) {
    while (!self->queue_.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(self->socket, asio::buffer(self->queue_.front()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Emptying the queue lets a later send see size one and start a new drain; leftover lines
        // would leave it waiting for a writer that has gone.
        self->queue_.clear();
        co_return;
      }
      self->queue_.pop_front();
    }
  }

  std::deque<std::string> queue_;
};

asio::awaitable<void> delayed_line(std::shared_ptr<Peer> peer, AgentLife& life, Json reply,
                                   std::chrono::milliseconds delay) {
  const bool waited = co_await pause(life, delay);
  if (waited) peer->send(reply);
}

asio::awaitable<void> serve(const AgentCore& core, AgentLife& life, std::shared_ptr<Peer> peer) {
  AgentLife::Hook hook(life, [&peer] {
    boost::system::error_code ignored;
    peer->socket.close(ignored);
  });
  auto executor = co_await asio::this_coro::executor;
  peer->send(core.ready_event());
  asio::streambuf buffer(kLineLimit);
  for (;;) {
    boost::system::error_code ec;
    // n counts the bytes up to and including the newline, but the buffer may already hold more.
    // With "a\nbc\nd" received, n is 2, then 3 without another socket read, and "d" stays buffered
    // until the rest of its line comes.
    const std::size_t n = co_await asio::async_read_until(peer->socket, buffer, '\n',
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    auto answer = core.answer(kelmora::json::parse_nlohmann(line, false));
    if (!answer.reply) continue;
    // A delayed reply gets a coroutine of its own so that reading goes on; a later request without
    // a delay can therefore be answered first.
    if (answer.delay.count() == 0) peer->send(*answer.reply);
    else asio::co_spawn(executor, delayed_line(peer, life, std::move(*answer.reply), answer.delay), asio::detached);
  }
}

//! Binds the listener: the given port, else the first free one of the fixed range.
bool listen(tcp::acceptor& acceptor, std::optional<std::uint16_t> port, boost::system::error_code& ec) {
  const auto address = asio::ip::make_address_v4("127.0.0.1");
  const std::uint16_t first = port.value_or(kFirstAgentPort), last = port.value_or(kLastAgentPort);
  // The counter is wider than a port: with 16 bits, ++p at 65535 would wrap to 0 and the loop
  // would not end.
  for (std::uint32_t p = first; p <= last; ++p) {
    // A failed bind leaves the acceptor open, and opening it again without closing it would fail.
    acceptor.close(ec);
    acceptor.open(tcp::v4(), ec);
    if (ec) return false;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind({address, static_cast<std::uint16_t>(p)}, ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return true;
  }
  // ec still holds the failure of the last port tried, which the caller logs.
  return false;
}

}  // namespace

asio::awaitable<void> run_ndjson_agent(const AgentCore& core, AgentLife& life) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (!listen(acceptor, core.settings().port, ec)) {
    agent_log(core, "Inspector agent found no port to listen on: " + ec.message());
    co_return;
  }
  AgentLife::Hook hook(life, [&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  agent_log(core, "Inspector agent listening on 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  for (;;) {
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // The hook's close ends the accept with an error and so leaves the loop; after other errors
    // the 50 ms pause keeps a lasting one from spinning.
    if (ec) {
      if (life.stopping() || !acceptor.is_open()) break;
      const bool waited = co_await pause(life, std::chrono::milliseconds(50));
      if (!waited) break;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(executor, serve(core, life, std::make_shared<Peer>(std::move(socket))), asio::detached);
  }
}

}  // namespace kelmora::platform::simapp
