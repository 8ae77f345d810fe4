/*
 * Exercises the WebSocket client against a real HttpServer on a loopback port in the same process.
 * The fixture runs the server's io_context on its own thread, while the test body stays on the
 * test thread and turns each callback into a blocking wait on a promise. The server's plan stores
 * every handshake request under a mutex and then picks a handler by path, so a test can connect
 * first and inspect what was sent afterwards. The socket of "/keep" reaches the test through a
 * promise that can be fulfilled once, which limits a test to one such connection.
 */
#include "transport/websocket_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/websocket.hpp"
#include "transport/http_server.hpp"

namespace kelmora::transport {
namespace {

using namespace std::chrono_literals;
using Message = http::WebSocket::Message;
using Kind = Message::Kind;
using Received = error::Result<std::optional<Message>, std::string>;
using Connected = error::Result<std::shared_ptr<http::WebSocket>, WebSocketConnectFailure>;

// Turns a lost callback into a visible failure instead of a hang. After ten seconds it aborts the
// whole test program, because there is no T to hand back and get() would block forever.
template <class T>
T await(std::future<T>& future) {
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return future.get();
}

// The callback shares ownership of the promise, so the promise lives until the callback is gone
// and does not depend on this stack frame.
Connected connect(std::string url, std::optional<std::string> origin = std::nullopt) {
  auto promise = std::make_shared<std::promise<Connected>>();
  auto future = promise->get_future();
  connect_websocket(std::move(url), std::move(origin), [promise](Connected c) { promise->set_value(std::move(c)); });
  return await(future);
}

// Three outcomes come back: an error, a message, or an empty optional, which means the connection
// has ended.
Received read(http::WebSocket& socket) {
  auto promise = std::make_shared<std::promise<Received>>();
  auto future = promise->get_future();
  socket.read_message([promise](Received r) { promise->set_value(std::move(r)); });
  return await(future);
}

// Waits for the send's completion, so consecutive calls never have two sends outstanding. A failed
// ASSERT returns from this helper only; the calling test carries on.
void send(http::WebSocket& socket, Message message) {
  auto promise = std::make_shared<std::promise<error::Result<void, std::string>>>();
  auto future = promise->get_future();
  socket.send_message(std::move(message), [promise](error::Result<void, std::string> r) { promise->set_value(r); });
  auto sent = await(future);
  ASSERT_TRUE(sent.ok()) << sent.error();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On an error or an
// end the caller gets a default Message and continues with its own comparisons. In the return, the
// first star unwraps the Result and the second the optional.
Message expect_message(http::WebSocket& socket) {
  auto got = read(socket);
  EXPECT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "the end" : got.error());
  if (!got.ok() || !got->has_value()) return {};
  return **got;
}

// A server whose "/echo" sends every message back as it came (pings as pings) and whose "/keep"
// hands its socket to the test; both record the handshake request.
class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; port() reads the real one back from the server,
    // so parallel runs do not collide.
    auto bound = HttpServer::bind(io_, {net::IpAddress::loopback_v4(), 0});
    ASSERT_TRUE(bound.ok());
    server_ = std::move(bound).value();
    server_->start([this](const http::Request& head) { return plan(head); }, [](error::Error) {}, 2);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Accepting ends while runner_ is still running io_. Then the guard is dropped and io_
    // stopped, since open connections could otherwise keep run() from returning and the join would
    // hang. server_->stop() comes after the join, when the loop no longer runs.
    server_->stop_accepting().wait();
    guard_.reset();
    io_.stop();
    runner_.join();
    server_->stop();
  }

  std::string port() const { return std::to_string(server_->local_address().port); }
  std::string url(const std::string& rest) const { return "ws://127.0.0.1:" + port() + rest; }

  // Returns a copy of the latest request, so the caller needs no lock while checking it. Call it
  // after the connect it is about: a successful connect means plan() has already recorded that
  // request.
  http::Request handshake() {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(requests_.empty());
    return requests_.empty() ? http::Request{} : requests_.back();
  }
  // The get() inside await consumes the future, so a test may call this once.
  std::shared_ptr<http::WebSocket> kept() { return await(kept_future_); }

 private:
  // Each finished send starts the next read, so one socket has a single read or send pending from
  // here at a time. The lambdas hold the shared pointer and thereby keep the socket alive between
  // steps; an end or an error breaks the chain and releases it.
  static void echo(std::shared_ptr<http::WebSocket> socket) {
    socket->read_message([socket](Received got) {
      if (!got.ok() || !got->has_value()) return;
      socket->send_message(std::move(**got), [socket](error::Result<void, std::string> sent) {
        if (sent.ok()) echo(socket);
      });
    });
  }

  http::RoutePlan plan(const http::Request& head) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    http::RoutePlan plan;
    if (head.path == "/echo") {
      plan.handler = [](http::Request, http::Responder respond) { respond(http::websocket_accept(echo)); };
    } else if (head.path == "/keep") {
      // A second connection to "/keep" in one test would make set_value throw, as the promise is
      // already satisfied.
      plan.handler = [this](http::Request, http::Responder respond) {
        respond(http::websocket_accept([this](std::shared_ptr<http::WebSocket> socket) { kept_.set_value(socket); }));
      };
    } else {
      plan.handler = [](http::Request, http::Responder respond) { respond(http::Response::text(403, "no")); };
    }
    return plan;
  }

  boost::asio::io_context io_;
  // Keeps run() from returning while no work is queued. It is built from io_, so it must be
  // declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::mutex mutex_;
  std::vector<http::Request> requests_;
  std::promise<std::shared_ptr<http::WebSocket>> kept_;
  // Initialised from kept_, so it must stay below it. It is taken here because get_future may be
  // called once per promise.
  std::future<std::shared_ptr<http::WebSocket>> kept_future_ = kept_.get_future();
};

TEST_F(WebSocketClientTest, EveryKindOfMessageGoesBothWaysUnchanged) {
  auto connected = connect(url("/echo?device=0&page=1#frag"), std::string("http://127.0.0.1:9"));
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  auto& socket = **connected;
  const auto request = handshake();
  // The query is part of the request target, but the fragment "#frag" stays with the client.
  EXPECT_EQ(request.target, "/echo?device=0&page=1");
  EXPECT_EQ(request.headers.get("origin"), "http://127.0.0.1:9");
  EXPECT_EQ(request.headers.get("host"), "127.0.0.1:" + port());

  // All 256 byte values, zero included, show that binary data is neither cut at a NUL nor checked
  // as text. The 300000-byte message exceeds 65535, the largest length a 16-bit frame length field
  // can hold.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  const std::vector<Message> data = {{Kind::Text, R"({"id":1,  "method":"Runtime.evaluate"} é)"},
                                     {Kind::Binary, every_byte},
                                     {Kind::Text, ""},
                                     {Kind::Binary, std::string(300000, 'x')}};
  for (const auto& message : data) {
    send(socket, message);
    auto back = expect_message(socket);
    EXPECT_EQ(back.kind, message.kind);
    EXPECT_EQ(back.data, message.data);
  }

  // A ping is answered by the server's connection and also reaches its handler, whose echo
  // arrives as a ping; this client answers that one, and the echo of its answer comes back.
  send(socket, {Kind::Ping, "p-1"});
  // The arrival order of the three frames is left open. A multiset still counts duplicates, so one
  // ping and two pongs are required.
  std::multiset<Kind> kinds;
  for (int i = 0; i < 3; ++i) {
    auto got = expect_message(socket);
    EXPECT_EQ(got.data, "p-1");
    kinds.insert(got.kind);
  }
  EXPECT_EQ(kinds, (std::multiset<Kind>{Kind::Ping, Kind::Pong, Kind::Pong}));
  send(socket, {Kind::Pong, "unasked"});
  auto pong = expect_message(socket);
  EXPECT_EQ(pong.kind, Kind::Pong);
  EXPECT_EQ(pong.data, "unasked");
  socket.abort();
}

TEST_F(WebSocketClientTest, NamesAreResolvedAndOnlyValidOriginsAreSent) {
  for (const std::optional<std::string>& origin :
       {std::optional<std::string>(), std::optional<std::string>("http://a\r\nx-injected: 1"),
        std::optional<std::string>(std::string("http://a\x7f", 9))}) {
    auto connected = connect("ws://localhost:" + port() + "/echo", origin);
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    const auto request = handshake();
    EXPECT_FALSE(request.headers.contains("origin"));
    EXPECT_FALSE(request.headers.contains("x-injected"));
    EXPECT_EQ(request.target, "/echo");
    (*connected)->abort();
  }
  // Tab, space and bytes above 0x7f are allowed in the value and arrive unchanged.
  auto tab = connect(url("/echo"), std::string("http://a\tb \xc3\xa9"));
  ASSERT_TRUE(tab.ok());
  EXPECT_EQ(handshake().headers.get("origin"), "http://a\tb \xc3\xa9");
  (*tab)->abort();
}

TEST_F(WebSocketClientTest, FailuresSayWhetherTheUrlOrTheConnectionFailed) {
  using K = WebSocketConnectFailure::Kind;
  struct Case {
    std::string url;
    K kind;
    std::string message;  // a part of the message
  };
  // A port that nothing listens on: bound, then closed.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    auto bound = HttpServer::bind(io, {net::IpAddress::loopback_v4(), 0});
    ASSERT_TRUE(bound.ok());
    closed_port = (*bound)->local_address().port;
  }
  // An empty message matches any text, because find("") returns 0; for those rows the check for a
  // non-empty message still counts. The wss address is a valid URL, so it is reported as a Connect
  // failure, and 70000 is refused for lying above 65535.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1 :9222/x", K::InvalidUrl, ""},
      {"not a url", K::InvalidUrl, ""},
      {"http://127.0.0.1:9222/x", K::InvalidUrl, "unsupported URL scheme: http"},
      {"ws:///devtools/page/1", K::InvalidUrl, "no host name"},
      {"ws://127.0.0.1:70000/x", K::InvalidUrl, "invalid port: 70000"},
      {"wss://127.0.0.1:" + std::to_string(closed_port) + "/x", K::Connect, "TLS is not supported"},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/x", K::Connect, "refused"},
      {url("/forbidden"), K::Connect, "(HTTP 403 Forbidden)"},
  };
  for (const auto& c : cases) {
    auto connected = connect(c.url, std::string("http://127.0.0.1"));
    ASSERT_FALSE(connected.ok()) << c.url;
    EXPECT_EQ(connected.error().kind, c.kind) << c.url;
    EXPECT_FALSE(connected.error().message.empty()) << c.url;
    EXPECT_NE(connected.error().message.find(c.message), std::string::npos) << c.url << ": " << connected.error().message;
  }
}

TEST_F(WebSocketClientTest, TheServersPullInterfaceKeepsWhatArrivesUntilItIsRead) {
  auto connected = connect(url("/keep"));
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  auto& client = **connected;
  // The client can finish its handshake before the server's callback has run, so this waits for
  // the server's end of the same connection.
  auto server = kept();

  // Sent before the server reads: nothing is lost and the order holds, control frames included.
  for (int i = 0; i < 50; ++i) send(client, {Kind::Text, "m" + std::to_string(i)});
  send(client, {Kind::Ping, "after"});
  for (int i = 0; i < 50; ++i) {
    auto got = expect_message(*server);
    EXPECT_EQ(got.kind, Kind::Text);
    EXPECT_EQ(got.data, "m" + std::to_string(i));
  }
  auto ping = expect_message(*server);
  EXPECT_EQ(ping.kind, Kind::Ping);
  EXPECT_EQ(ping.data, "after");

  // One read at a time.
  auto first = std::make_shared<std::promise<Received>>();
  auto first_done = first->get_future();
  server->read_message([first](Received r) { first->set_value(std::move(r)); });
  // The second read fails through its own callback and leaves the first one pending, which the
  // close below then completes.
  auto second = read(*server);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "another read is in progress");

  // The outstanding read ends with the client's close frame; later reads see the end too.
  client.close(1000, "bye");
  auto end = await(first_done);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  auto again = read(*server);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  // And the client sees the end of its side.
  auto client_end = read(client);
  ASSERT_TRUE(client_end.ok());
  EXPECT_FALSE(client_end->has_value());
}

TEST_F(WebSocketClientTest, AnAbortedClientEndsTheServersRead) {
  auto connected = connect(url("/keep"));
  ASSERT_TRUE(connected.ok());
  auto server = kept();
  (*connected)->abort();
  // Unlike the close(1000, "bye") above, the client aborts here, yet the server still reads an
  // ordinary end and not an error.
  auto end = read(*server);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace kelmora::transport
