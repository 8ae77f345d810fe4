#include "transport/http_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/websocket.hpp"

namespace kelmora::transport {
namespace {

using namespace std::chrono_literals;

// A blocking client socket on 127.0.0.x with a receive deadline.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (source) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  //! One response: head and a Content-Length body; empty when the server closed first.
  std::string response() {
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto at = lower(pending_.substr(0, end)).find("\r\ncontent-length: ");
        if (at != std::string::npos) length = std::stoul(pending_.substr(at + 18));
        if (pending_.size() >= end + 4 + length) {
          std::string out = pending_.substr(0, end + 4 + length);
          pending_.erase(0, out.size());
          return out;
        }
      }
      if (!fill()) return {};
    }
  }

  //! Bytes received after the last whole response.
  const std::string& pending() const { return pending_; }

  //! Whether the server closed the connection (after any bytes still buffered).
  bool closed() {
    while (fill()) {
    }
    return eof_;
  }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  bool fill() {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// Larger than a socket takes at once; numbered lines show a piece sent twice or lost.
std::shared_ptr<const std::string> big_body() {
  static const auto body = [] {
    std::string text;
    for (int line = 0; text.size() < (16u << 20); ++line) text += std::to_string(line) + "\n";
    return std::make_shared<const std::string>(std::move(text));
  }();
  return body;
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Collects a body piece by piece.
struct RecordingSink final : http::BodySink {
  bool write(std::string_view piece) override {
    pieces.emplace_back(piece);
    return true;
  }
  std::vector<std::string> pieces;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits, unsigned workers = 2) {
    auto bound = HttpServer::bind(io_, {net::IpAddress::loopback_v4(), 0});
    ASSERT_TRUE(bound.ok());
    server_ = std::move(bound).value();
    server_->start([this](const http::Request& head) { return plan(head); }, [](error::Error) {}, workers, limits);
    runner_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      if (held_) (*held_)(http::Response::text(200, "released"));
      held_.reset();
    }
    if (server_) server_->stop_accepting().wait();
    guard_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
    if (server_) server_->stop();
  }

  std::uint16_t port() const { return server_->local_address().port; }
  HttpServer& server() { return *server_; }
  boost::asio::io_context& io() { return io_; }
  std::size_t open_connections() const { return server_->open_connections(); }

  //! Waits (bounded) until `read` gives `count`. One reading, judged as read: a second one may
  //! already count a newcomer or a closing.
  template <class Read>
  static void expect_count(Read read, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto now = read();
    while (now != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      now = read();
    }
    EXPECT_EQ(now, count);
  }
  //! Waits (bounded) until `count` connections count against the token-free budget.
  void expect_token_free(std::size_t count) {
    expect_count([this] { return server_->token_free_connections(); }, count);
  }
  //! Waits (bounded) until the server counts `count` connections.
  void expect_open(std::size_t count) {
    expect_count([this] { return server_->open_connections(); }, count);
  }
  //! Waits (bounded) until `count` connections wait for a request head.
  void expect_idle(std::size_t count) {
    expect_count([this] { return server_->idle_connections(); }, count);
  }

  //! Waits until a "/hold" request is being held.
  void await_held() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(held_changed_.wait_for(lock, 10s, [this] { return held_.has_value(); }));
  }
  void release_held() {
    std::lock_guard lock(mutex_);
    (*held_)(http::Response::text(200, "released"));
    held_.reset();
  }
  //! The held request's `client_gone`.
  std::stop_token held_gone() {
    std::lock_guard lock(mutex_);
    return held_gone_;
  }

  http::RoutePlan plan(const http::Request& head) {
    http::RoutePlan plan;
    plan.body_limit = 1 << 20;
    plan.token_free = !head.headers.contains("x-token");
    if (head.path == "/hold") {
      plan.handler = [this](http::Request request, http::Responder respond) {
        std::lock_guard lock(mutex_);
        held_ = std::move(respond);
        held_gone_ = request.client_gone;
        held_changed_.notify_all();
      };
    } else if (head.path == "/ws") {
      plan.handler = [](http::Request, http::Responder respond) {
        respond(http::websocket_accept([](std::shared_ptr<http::WebSocket> socket) {
          socket->start_reading([](http::WebSocket::Frame) {}, [](std::string) {});
        }));
      };
    } else if (head.path == "/ws-abort") {
      // The first message aborts the connection; a message sent after that is refused.
      plan.handler = [this](http::Request, http::Responder respond) {
        respond(http::websocket_accept([this](std::shared_ptr<http::WebSocket> socket) {
          std::weak_ptr<http::WebSocket> weak = socket;
          socket->start_reading(
              [this, weak](http::WebSocket::Frame) {
                auto socket = weak.lock();
                socket->abort();
                socket->send_text("after the abort", [this](bool ok) {
                  std::lock_guard lock(mutex_);
                  late_send_ = ok;
                  held_changed_.notify_all();
                });
              },
              [](std::string) {});
        }));
      };
    } else if (head.path == "/file" || head.path == "/file-prepared") {
      // The same answer, given as fields and body or already in wire form.
      plan.handler = [](http::Request request, http::Responder respond) {
        auto response = http::Response::text(200, "<p>file</p>");
        response.headers.add("set-cookie", "a=b; Path=/");
        response.headers.add("content-length", "11");
        if (request.path == "/file") return respond(std::move(response));
        auto prepared = std::make_shared<http::PreparedAnswer>();
        prepared->head = "HTTP/1.1 200 OK\r\n";
        for (const auto& [name, value] : response.headers.fields()) prepared->head += name + ": " + value + "\r\n";
        prepared->body = std::make_shared<const std::string>(response.body);
        http::Response answer;
        answer.prepared = std::move(prepared);
        respond(std::move(answer));
      };
    } else if (head.path == "/big-prepared") {
      plan.handler = [](http::Request, http::Responder respond) {
        auto prepared = std::make_shared<http::PreparedAnswer>();
        prepared->body = big_body();
        prepared->head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(prepared->body->size()) + "\r\n";
        http::Response answer;
        answer.prepared = std::move(prepared);
        respond(std::move(answer));
      };
    } else if (head.path == "/sink") {
      plan.body_sink = sink;
      plan.handler = [](http::Request request, http::Responder respond) {
        auto* recording = dynamic_cast<RecordingSink*>(request.body_sink.get());
        std::string joined;
        for (const auto& piece : recording->pieces) joined += piece;
        respond(http::Response::text(200, "sink:" + joined + ":" + request.body));
      };
    } else {
      if (head.path == "/quick") plan.body_deadline = 1s;
      plan.handler = [](http::Request request, http::Responder respond) {
        if (request.body_error) return respond(http::Response::text(400, "body: " + request.body_error->reason));
        respond(http::Response::text(200, request.path + ":" + request.body));
      };
    }
    return plan;
  }

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  void check_token_free_budget(ConnectionLimits limits);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable held_changed_;
  std::optional<http::Responder> held_;
  std::stop_token held_gone_;

 protected:
  std::optional<bool> late_send_;  //!< how the send after an abort ended
  std::optional<bool> wait_late_send() {
    std::unique_lock lock(mutex_);
    held_changed_.wait_for(lock, 10s, [this] { return late_send_.has_value(); });
    return late_send_;
  }
};

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }
std::string get_with_token(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nx-token: 1\r\n\r\n";
}
std::string upgrade(std::string_view extra = "") {
  return "GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

TEST_F(HttpServerTest, IdleConnectionsMakeRoomOldestFirst) {
  start({8, 8});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    if (i == 2) clients.back()->send("GET /partial HTTP/1.1\r\nHo");  // a partial head is idle too
  }
  expect_open(8);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(clients[i]->closed()) << "client " << i;
  for (int i = 12; i < 20; ++i) {
    clients[i]->send(get("/x"));
    EXPECT_EQ(body_of(clients[i]->response()), "/x:") << "client " << i;
  }
  std::printf("open connections after 20 idle ones with a cap of 8: %zu\n", open_connections());
  clients.clear();
  expect_open(0);
}

TEST_F(HttpServerTest, BusyConnectionsAreKeptAndNewOnesRefusedWhenNoneIsIdle) {
  start({1, 1});
  Client busy(port());
  busy.send(get("/hold"));
  await_held();
  Client refused(port());
  EXPECT_TRUE(refused.closed());
  expect_open(1);

  release_held();
  EXPECT_EQ(body_of(busy.response()), "released");
  // Back to waiting for its next head once the answer is written: the next newcomer takes its place.
  expect_idle(1);
  Client next(port());
  EXPECT_TRUE(busy.closed());
  next.send(get("/y"));
  EXPECT_EQ(body_of(next.response()), "/y:");
}

TEST_F(HttpServerTest, LoopbackAddressesAreOneUncappedPeer) {
  start({8, 2});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 2; i < 8; ++i) clients.push_back(std::make_unique<Client>(port(), ("127.0.0." + std::to_string(i)).c_str()));
  expect_open(6);
  for (auto& client : clients) {
    client->send(get("/z"));
    EXPECT_EQ(body_of(client->response()), "/z:");
  }
}

TEST_F(HttpServerTest, WebSocketsCountUntilTheyClose) {
  start({2, 2});
  auto socket = std::make_unique<Client>(port());
  socket->send(upgrade());
  EXPECT_EQ(status_line(socket->response()), "HTTP/1.1 101 Switching Protocols");
  Client first(port());
  Client second(port());
  EXPECT_TRUE(first.closed());  // the WebSocket is never the one to go
  expect_open(2);
  socket.reset();
  expect_open(1);
}

// WebSockets take at most their share: past it an upgrade is refused and a request still finds
// room. The server's private connection is served when no client can get in at all.
TEST_F(HttpServerTest, WebSocketsKeepToTheirShareAndThePrivateConnectionTakesNoPlace) {
  start({.total = 3, .per_peer = 3, .sockets_total = 2});
  EXPECT_LT(HttpServer::bind(io(), {net::IpAddress::loopback_v4(), 0}).value()->open_private_connection().get(), 0)
      << "none before the server starts";
  std::vector<std::unique_ptr<Client>> sockets;
  for (int i = 0; i < 2; ++i) {
    sockets.push_back(std::make_unique<Client>(port()));
    sockets.back()->send(upgrade());
    EXPECT_EQ(status_line(sockets.back()->response()), "HTTP/1.1 101 Switching Protocols");
  }
  {
    Client refused(port());
    refused.send(upgrade());
    auto answer = refused.response();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(body_of(answer), "Too many WebSockets are open; close some and try again later.");
  }
  EXPECT_EQ(server().socket_connections(), 2u);
  expect_open(2);

  // The last place serves a request; held, it leaves no room for anyone else.
  Client busy(port());
  busy.send(get("/hold"));
  await_held();
  Client shut_out(port());
  EXPECT_TRUE(shut_out.closed());

  auto own = server().open_private_connection();
  ASSERT_GE(own.get(), 0);
  const std::string request = get("/own");
  ASSERT_EQ(::send(own.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[512];
  while (reply.find("/own:") == std::string::npos) {
    pollfd ready{own.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << reply;
    const ssize_t n = ::recv(own.get(), buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << reply;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  expect_open(3);

  release_held();
  EXPECT_EQ(body_of(busy.response()), "released");
  sockets.pop_back();
  expect_open(2);
  Client again(port());
  again.send(upgrade());
  EXPECT_EQ(status_line(again.response()), "HTTP/1.1 101 Switching Protocols");
}

// A private connection still waiting when the server stops reads the end at once.
TEST_F(HttpServerTest, StoppingEndsAPrivateConnectionAtOnce) {
  start({});
  auto own = server().open_private_connection();
  ASSERT_GE(own.get(), 0);
  expect_idle(0);
  server().stop();
  pollfd ready{own.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 2000), 1);
  char byte;
  EXPECT_EQ(::recv(own.get(), &byte, 1, 0), 0);
  EXPECT_LT(server().open_private_connection().get(), 0) << "none once stopped";
}

// A request on a private connection that closes it; false when the other end was closed first.
bool send_closing_request(int connection) {
  const std::string request = "GET /own HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  return ::send(connection, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// What a connection receives until its end: empty when it is closed unanswered.
std::string read_to_end(int connection) {
  std::string reply;
  char buffer[512];
  for (;;) {
    pollfd ready{connection, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return reply + "(no end within 10 s)";
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return reply;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

// The private connection is handed over by the accept loop, so it shows a listener that takes no
// connections: it waits while the loop's thread is held, and once the loop has ended it is
// closed unanswered.
TEST_F(HttpServerTest, APrivateConnectionIsServedOnlyWhileTheAcceptLoopRuns) {
  start({});
  std::promise<void> holding, go;
  boost::asio::post(io(), [&holding, released = go.get_future()] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  auto waiting = server().open_private_connection();
  ASSERT_GE(waiting.get(), 0);
  ASSERT_TRUE(send_closing_request(waiting.get()));
  pollfd ready{waiting.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 200), 0) << "answered while the accept loop's thread is held";
  go.set_value();
  EXPECT_EQ(body_of(read_to_end(waiting.get())), "/own:");

  server().stop_accepting().wait();
  auto late = server().open_private_connection();
  ASSERT_GE(late.get(), 0);
  (void)send_closing_request(late.get());  // may find it closed already
  EXPECT_EQ(read_to_end(late.get()), "") << "served with the listener closed";
  expect_open(0);
}

// Requests without the token, and the WebSockets they become, hold at most their budget (the
// smaller of their peer's share and the total; every loopback address is one peer); past it
// they are answered 503, while requests with the token are served as before.
void HttpServerTest::check_token_free_budget(ConnectionLimits limits) {
  start(limits);
  auto first = std::make_unique<Client>(port(), "127.0.0.2");
  first->send(upgrade());
  EXPECT_EQ(status_line(first->response()), "HTTP/1.1 101 Switching Protocols");
  Client second(port(), "127.0.0.3");
  second.send(upgrade());
  EXPECT_EQ(status_line(second.response()), "HTTP/1.1 101 Switching Protocols");
  expect_token_free(2);

  for (const auto& request : {get("/x"), upgrade(), std::string("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n")}) {
    Client refused(port(), "127.0.0.4");
    refused.send(request);
    auto answer = refused.response();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << request;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(body_of(answer),
              "Too many connections without the access token are open; try again later, or present the access token.");
  }

  Client owner(port());
  owner.send(get_with_token("/a"));
  EXPECT_EQ(body_of(owner.response()), "/a:");
  owner.send(upgrade("x-token: 1\r\n"));
  EXPECT_EQ(status_line(owner.response()), "HTTP/1.1 101 Switching Protocols");
  expect_token_free(2);

  // A closed WebSocket gives its place back; a request answered leaves the budget as its
  // connection waits for the next one.
  first.reset();
  expect_token_free(1);
  Client later(port());
  later.send(get("/b"));
  EXPECT_EQ(body_of(later.response()), "/b:");
  expect_token_free(1);
}

TEST_F(HttpServerTest, ConnectionsWithoutTheTokenHaveAPeerShare) {
  check_token_free_budget({.total = 16, .per_peer = 16, .token_free_total = 8, .token_free_per_peer = 2});
}

TEST_F(HttpServerTest, ConnectionsWithoutTheTokenHaveATotalBudget) {
  check_token_free_budget({.total = 16, .per_peer = 16, .token_free_total = 2, .token_free_per_peer = 8});
}

// What clients without the token hold past their budget can always be closed for a newcomer:
// held WebSockets fill the budget, answered requests lingering on unread bodies the rest of the
// cap, later a flood of idle connections; a client with the token (the health watchdog's
// probe) is served each time, on a new connection.
TEST_F(HttpServerTest, ClientsWithoutTheTokenCannotFillTheCap) {
  start({.total = 5, .per_peer = 5, .token_free_total = 2, .token_free_per_peer = 2});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(port()));
    held.back()->send(upgrade());
    EXPECT_EQ(status_line(held.back()->response()), "HTTP/1.1 101 Switching Protocols");
  }
  std::vector<std::unique_ptr<Client>> lingering;
  for (const auto& request : {std::string("POST /big HTTP/1.1\r\nHost: t\r\nx-token: 1\r\nContent-Length: 2000000\r\n\r\nab"),
                              std::string("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\nab"),
                              get("/x")}) {
    lingering.push_back(std::make_unique<Client>(port()));
    lingering.back()->send(request);
    EXPECT_NE(lingering.back()->response(), "");  // 413, 503, 503: answered, then lingering
  }
  // Lingering lasts 2 s at most: the first probe comes once all three linger, so they are the
  // oldest idle connections and its newcomers replace them. No connection may end on its own
  // past that, or the count would fall below the cap with no newcomer to fill it: the probes'
  // clients stay open too, idle, to be replaced like the flood.
  expect_idle(3);
  std::vector<std::unique_ptr<Client>> owners, flood;
  for (int probe = 0; probe < 3; ++probe) {
    auto& owner = *owners.emplace_back(std::make_unique<Client>(port()));
    owner.send(get_with_token("/api/health"));
    EXPECT_EQ(body_of(owner.response()), "/api/health:") << "probe " << probe;
    for (int i = 0; i < 8; ++i) flood.push_back(std::make_unique<Client>(port()));
    expect_open(5);
  }
  expect_token_free(2);
}

TEST_F(HttpServerTest, AbortedWebSocketEndsWithoutACloseFrame) {
  start({4, 4});
  Client socket(port());
  socket.send(
      "GET /ws-abort HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(status_line(socket.response()), "HTTP/1.1 101 Switching Protocols");
  socket.send(std::string("\x81\x82\x01\x02\x03\x04", 6) + "\x69\x6b");  // masked text "hi"
  EXPECT_TRUE(socket.closed());
  EXPECT_EQ(socket.pending(), "");  // no close frame, nothing at all
  EXPECT_EQ(wait_late_send(), false);
  expect_open(0);
}

TEST_F(HttpServerTest, MalformedFramingIsAnsweredBeforeClosing) {
  start({});
  const std::string big(70 * 1024, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"bare LF line endings", "GET / HTTP/1.1\nHost: t\n\n", "400"},
      {"one bare LF among CRLF", "GET / HTTP/1.1\r\nHost: t\nX: y\r\n\r\n", "400"},
      {"header over 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX: " + big + "\r\n\r\n", "431"},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"Transfer-Encoding with Content-Length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "400"},
      {"differing Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "400"},
      {"signed Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +2\r\n\r\nab", "400"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "400"},
      {"garbage request line", "HELLO THERE\r\n\r\n", "400"},
      {"no version", "GET /\r\n\r\n", "400"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "400"},
      {"chunked then identity", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "400"},
      {"identity alone", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", "400"},
      {"two coding fields",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port());
    client.send(c.bytes);
    std::string answer = client.response();
    EXPECT_EQ(status_line(answer).substr(0, 12), std::string("HTTP/1.1 ") + c.status);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.closed());
  }
}

TEST_F(HttpServerTest, KeepAlivePipeliningAndBodies) {
  start({});
  Client client(port());
  // Two requests in one write, then a chunked body and a sized one on the same connection.
  client.send(get("/a") + get("/b"));
  EXPECT_EQ(body_of(client.response()), "/a:");
  EXPECT_EQ(body_of(client.response()), "/b:");
  client.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(client.response()), "/c:abcde");
  client.send("POST /d HTTP/1.1\r\nHost: t\r\nContent-Length: 2, 2\r\n\r\nfg");
  EXPECT_EQ(body_of(client.response()), "/d:fg");
  // A sink takes the body in place of the request.
  client.send("POST /sink HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n");
  EXPECT_EQ(body_of(client.response()), "sink:hi!:");
  client.send(get("/e"));
  EXPECT_EQ(body_of(client.response()), "/e:");
}

// A prepared answer reaches the client as the serializer writes the same answer.
TEST_F(HttpServerTest, PreparedAnswersAreSentAsSerializedOnes) {
  start({});
  const std::string heads[] = {"GET {} HTTP/1.1\r\nHost: t\r\n\r\n",
                               "HEAD {} HTTP/1.1\r\nHost: t\r\n\r\n",
                               "GET {} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                               "GET {} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                               "HEAD {} HTTP/1.0\r\n\r\n"};
  // The request, then one that closes (not read when the first closed already): all bytes sent back.
  auto exchange = [&](std::string head, std::string_view path) {
    head.replace(head.find("{}"), 2, path);
    Client client(port());
    client.send(head + "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client.closed());
    return client.pending();
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    auto plain = exchange(head, "/file");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK\r\n")) << plain;
    EXPECT_EQ(exchange(head, "/file-prepared"), plain);
  }
}

// What the socket does not take at once follows, and the connection serves on after it.
TEST_F(HttpServerTest, LargePreparedAnswersArriveWhole) {
  // Made before the first request: making 16 MiB of numbered lines in the handler can take a
  // loaded sanitizer build longer than the client's receive deadline.
  big_body();
  start({});
  Client client(port());
  client.send(get("/big-prepared") + get("/big-prepared") + get("/a"));
  for (int i = 0; i < 2; ++i) {
    auto response = client.response();
    ASSERT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_TRUE(body_of(response) == *big_body()) << "answer " << i << " differs";
  }
  EXPECT_EQ(body_of(client.response()), "/a:");
}

TEST_F(HttpServerTest, AClientThatHangsUpStopsItsPendingRequest) {
  start({});
  {
    // Bytes waiting behind a held request are no hang-up: both are answered in turn.
    Client pipelined(port());
    pipelined.send(get("/hold") + get("/after"));
    await_held();
    release_held();
    EXPECT_EQ(body_of(pipelined.response()), "released");
    EXPECT_EQ(body_of(pipelined.response()), "/after:");
  }
  auto client = std::make_unique<Client>(port());
  client->send(get("/hold"));
  await_held();
  const std::stop_token gone = held_gone();
  EXPECT_FALSE(gone.stop_requested());
  client.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone.stop_requested());
  release_held();  // the answer of a gone client goes nowhere
  expect_open(0);
}

TEST_F(HttpServerTest, BodyDeadlineComesFromThePlan) {
  start({});
  Client client(port());
  // Past its 1 s deadline the connection is closed (well before the client's 10 s limit).
  client.send("POST /quick HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab");
  EXPECT_EQ(client.response(), "");
  EXPECT_TRUE(client.closed());
}

TEST_F(HttpServerTest, ABodyIsBoundedByItsProgress) {
  ConnectionLimits limits;
  limits.body_idle = 300ms;
  start(limits);
  // Ten pieces 100 ms apart, 1 s in all: never idle for long, so never cut.
  {
    Client moving(port());
    moving.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
    for (char c = '0'; c <= '9'; ++c) {
      std::this_thread::sleep_for(100ms);
      moving.send(std::string(1, c));
    }
    EXPECT_EQ(body_of(moving.response()), "/x:0123456789");
  }

  // A body that stops arriving is ended at the idle limit (well before the client's 10 s), as a
  // chunked one is.
  for (std::string_view head : {"Content-Length: 10\r\n\r\nab", "Transfer-Encoding: chunked\r\n\r\n2\r\nab"}) {
    Client stalled(port());
    stalled.send("POST /x HTTP/1.1\r\nHost: t\r\n" + std::string(head));
    EXPECT_EQ(stalled.response(), "") << head;
    EXPECT_TRUE(stalled.closed()) << head;
  }
  expect_open(0);
}

TEST_F(HttpServerTest, BodiesStillArrivingKeepToTheirShare) {
  ConnectionLimits limits;
  limits.total = 8;
  limits.bodies_total = 2;
  start(limits);
  const std::string slow = "POST /x HTTP/1.1\r\nHost: t\r\nx-token: 1\r\nContent-Length: 4\r\n\r\nab";
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<Client>(port()));
    waiting.back()->send(slow);
  }
  expect_count([this] { return server().body_connections(); }, 2);
  ASSERT_EQ(server().body_connections(), 2u);

  // Past the share a body that would wait is refused, before a 100-continue too.
  for (std::string_view extra : {"", "Expect: 100-continue\r\n"}) {
    Client refused(port());
    refused.send("POST /x HTTP/1.1\r\nHost: t\r\nx-token: 1\r\n" + std::string(extra) +
                 "Content-Length: 4\r\n\r\n");
    auto answer = refused.response();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable") << extra;
    EXPECT_EQ(body_of(answer), "Too many request bodies are arriving; try again later.") << extra;
    EXPECT_TRUE(refused.closed()) << extra;
  }
  // A body that came with its head waits for nothing, and a request without one is short work.
  Client whole(port());
  whole.send("POST /y HTTP/1.1\r\nHost: t\r\nx-token: 1\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(body_of(whole.response()), "/y:ok");
  whole.send(get("/z"));
  EXPECT_EQ(body_of(whole.response()), "/z:");

  // Bodies that end give their places back.
  for (auto& client : waiting) {
    client->send("cd");
    EXPECT_EQ(body_of(client->response()), "/x:abcd");
  }
  EXPECT_EQ(server().body_connections(), 0u);
  Client next(port());
  next.send(slow);
  next.send("cd");
  EXPECT_EQ(body_of(next.response()), "/x:abcd");
}

}  // namespace
}  // namespace kelmora::transport
