#include "transport/http_server.hpp"

#include <future>

#include "fd/unique_fd.hpp"
#include "http/websocket.hpp"
#include "text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <vector>
#include <mutex>

namespace kelmora::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr auto kBodyTimeout = std::chrono::minutes(15);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

net::SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  net::SocketAddress out;
  out.port = endpoint.port();
  auto address = endpoint.address();
  if (address.is_v4()) out.ip = net::IpAddress::v4(address.to_v4().to_bytes());
  else out.ip = net::IpAddress::v6(address.to_v6().to_bytes());
  return out;
}

tcp::endpoint to_endpoint(const net::SocketAddress& address) {
  if (address.ip.is_v4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(address.ip.bytes(), 4, b.begin());
    return {asio::ip::address_v4(b), address.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(address.ip.bytes(), 16, b.begin());
  return {asio::ip::address_v6(b), address.port};
}

http::Request request_head(const bhttp::request_parser<bhttp::empty_body>::value_type& message,
                           const std::optional<net::SocketAddress>& peer) {
  http::Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  // An absolute-form target carries its path after the authority.
  if (request.path.starts_with("http://") || request.path.starts_with("https://")) {
    auto slash = request.path.find('/', request.path.find("//") + 2);
    request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
  }
  if (request.path.empty()) request.path = "/";
  for (const auto& field : message) request.headers.add(field.name_string(), field.value());
  request.peer = peer;
  return request;
}

bool status_has_body(int status) { return !(status < 200 || status == 204 || status == 304); }

using ResponseChannel = asio::experimental::concurrent_channel<void(error_code, http::Response)>;

// The answer of one request: kept when the handler answers inline, else sent on a channel.
struct PendingAnswer {
  std::mutex mutex;
  std::optional<http::Response> ready;
  std::unique_ptr<ResponseChannel> channel;

  void deliver(http::Response response) {
    std::lock_guard lock(mutex);
    if (channel) channel->try_send(error_code{}, std::move(response));
    else ready = std::move(response);
  }
  //! The inline answer, or nothing after setting up the channel the late answer will use.
  template <class Executor>
  std::optional<http::Response> take_or_wait(const Executor& executor) {
    std::lock_guard lock(mutex);
    if (ready) return std::move(ready);
    channel = std::make_unique<ResponseChannel>(executor, 1);
    return std::nullopt;
  }
};

// An accepted WebSocket. Every operation runs on the connection's context, so the stream is
// used from one thread; public calls from other threads are posted there.
class BeastWebSocket final : public http::WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  explicit BeastWebSocket(beast::tcp_stream stream) : ws_(std::move(stream)) {}

  beast::websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  void send_text(std::string text, std::function<void(bool)> sent) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text), sent = std::move(sent)]() mutable {
      if (self->closing_) {
        if (sent) sent(false);
        return;
      }
      self->outbox_.push_back({std::move(text), std::move(sent), false});
      self->pump();
    });
  }

  void start_reading(std::function<void(Frame)> on_frame, std::function<void(std::string)> on_end) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), on_frame = std::move(on_frame),
                                    on_end = std::move(on_end)]() mutable {
      if (self->reading_) return;
      self->reading_ = true;
      self->on_frame_ = std::move(on_frame);
      self->on_end_ = std::move(on_end);
      self->read();
    });
  }

  void close() override { close_with_reason(beast::websocket::close_code::normal, {}); }

  void close_with_reason(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (self->closing_) return;
      self->closing_ = true;
      self->outbox_.push_back({std::move(reason), {}, true, code});
      self->pump();
    });
  }

 private:
  struct Outgoing {
    std::string text;
    std::function<void(bool)> sent;
    bool close = false;
    std::uint16_t close_code = beast::websocket::close_code::normal;  // `text` is the reason
  };

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        auto end = std::exchange(self->on_end_, {});
        self->on_frame_ = {};
        const bool clean = ec == beast::websocket::error::closed || ec == asio::error::eof ||
                           ec == asio::error::operation_aborted || ec == asio::error::connection_reset;
        if (end) end(clean ? std::string() : ec.message());
        return;
      }
      Frame frame{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      if (self->on_frame_) self->on_frame_(std::move(frame));
      self->read();
    });
  }

  void pump() {
    if (writing_ || outbox_.empty()) return;
    writing_ = true;
    auto& next = outbox_.front();
    auto self = shared_from_this();
    if (next.close) {
      ws_.async_close(beast::websocket::close_reason(static_cast<beast::websocket::close_code>(next.close_code), next.text), [self](error_code) {
        self->writing_ = false;
        self->outbox_.clear();
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(next.text), [self](error_code ec, std::size_t) {
      auto done = std::move(self->outbox_.front().sent);
      self->outbox_.pop_front();
      self->writing_ = false;
      if (done) done(!ec);
      if (ec) {
        for (auto& rest : self->outbox_)
          if (rest.sent) rest.sent(false);
        self->outbox_.clear();
        return;
      }
      self->pump();
    });
  }

  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  bool reading_ = false;
  bool closing_ = false;
  std::function<void(Frame)> on_frame_;
  std::function<void(std::string)> on_end_;
};

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<http::Dispatcher> dispatch) {
  beast::tcp_stream stream(std::move(socket));
  std::optional<net::SocketAddress> peer;
  {
    error_code ec;
    auto endpoint = stream.socket().remote_endpoint(ec);
    if (!ec) peer = to_socket_address(endpoint);
  }
  auto executor = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  bool unread_body = false;
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    head_parser.body_limit(boost::none);
    stream.expires_after(kIdleTimeout);
    auto [read_ec, read_n] = co_await bhttp::async_read_header(stream, buffer, head_parser, as_tuple);
    if (read_ec) break;

    http::Request request = request_head(head_parser.get(), peer);
    std::optional<bhttp::request<bhttp::empty_body>> upgrade_head;
    if (beast::websocket::is_upgrade(head_parser.get())) upgrade_head = head_parser.get();
    bool keep_alive = head_parser.get().keep_alive();
    bool is_head = request.method == "HEAD";
    http::RoutePlan plan = (*dispatch)(request);

    bool has_body = head_parser.chunked() || (head_parser.content_length() && *head_parser.content_length() > 0);
    if (has_body && plan.body_limit > 0 && head_parser.content_length() &&
        *head_parser.content_length() > plan.body_limit) {
      // A declared length over the limit is refused without reading the body.
      request.body_error = http::BodyError{true, "length limit exceeded"};
      keep_alive = false;
      unread_body = true;
    } else if (has_body && plan.body_limit > 0) {
      auto expect = head_parser.get()[bhttp::field::expect];
      bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
      body_parser.body_limit(plan.body_limit);
      if (beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        stream.expires_after(kIdleTimeout);
        auto [cont_ec, cont_n] = co_await bhttp::async_write(stream, go_on, as_tuple);
        if (cont_ec) break;
      }
      stream.expires_after(kBodyTimeout);
      auto [body_ec, body_n] = co_await bhttp::async_read(stream, buffer, body_parser, as_tuple);
      if (body_ec == bhttp::error::body_limit) {
        request.body_error = http::BodyError{true, "length limit exceeded"};
        keep_alive = false;
        unread_body = true;
      } else if (body_ec) {
        request.body_error = http::BodyError{false, body_ec.message()};
        keep_alive = false;
      } else {
        request.body = std::move(body_parser.get().body());
      }
    } else if (has_body) {
      // The route does not read bodies: answer, then close.
      keep_alive = false;
      unread_body = true;
    }

    // Most handlers answer inline; only a late answer goes through a channel to this strand.
    auto pending = std::make_shared<PendingAnswer>();
    plan.handler(std::move(request), http::Responder([pending](http::Response r) { pending->deliver(std::move(r)); }));
    http::Response answer;
    if (auto ready = pending->take_or_wait(executor)) {
      answer = std::move(*ready);
    } else {
      auto [recv_ec, late] = co_await pending->channel->async_receive(as_tuple);
      if (recv_ec) break;
      answer = std::move(late);
    }

    if (answer.upgrade && upgrade_head && !unread_body) {
      // The handler took the connection: switch protocols and hand it over.
      stream.expires_never();
      auto socket = std::make_shared<BeastWebSocket>(std::move(stream));
      socket->stream().set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [accept_ec] = co_await socket->stream().async_accept(*upgrade_head, asio::as_tuple(asio::use_awaitable));
      if (!accept_ec) (*answer.upgrade)(socket);
      co_return;
    }
    if (answer.upgrade) answer = http::Response::text(400, "This address only accepts WebSocket upgrades.");

    bhttp::response<bhttp::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    bool length_given = false;
    for (const auto& [name, value] : answer.headers.fields()) {
      if (text::equals_ignoring_ascii_case(name, "content-length")) length_given = true;
      response.insert(name, value);
    }
    if (!length_given && status_has_body(answer.status))
      response.set(bhttp::field::content_length, std::to_string(answer.body.size()));
    if (!is_head) response.body() = std::move(answer.body);
    response.keep_alive(keep_alive);
    stream.expires_after(kIdleTimeout);
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    if (is_head) serializer.split(true);
    error_code write_ec;
    if (is_head) std::tie(write_ec, std::ignore) = co_await bhttp::async_write_header(stream, serializer, as_tuple);
    else std::tie(write_ec, std::ignore) = co_await bhttp::async_write(stream, serializer, as_tuple);
    if (write_ec || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) {
    // Closing with unread input would reset the connection before the client reads the
    // answer: discard what the client still sends, for a bounded time and amount.
    std::array<char, 16384> scratch;
    std::size_t discarded = 0;
    stream.expires_after(kLingerTimeout);
    while (discarded < kLingerBytes) {
      auto [drain_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple);
      if (drain_ec) break;
      discarded += n;
    }
  }
}

}  // namespace

// Connections are spread over one single-threaded context per worker: no locking inside a
// context, and no cross-thread hand-offs while a connection is served.
struct HttpServer::Impl {
  explicit Impl(asio::io_context& io) : io(io), acceptor(io) {}
  ~Impl() { stop(); }

  void start_workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      auto context = std::make_unique<asio::io_context>(1);
      guards.emplace_back(asio::make_work_guard(*context));
      auto* raw = context.get();
      threads.emplace_back([raw] { raw->run(); });
      contexts.push_back(std::move(context));
    }
  }
  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }
  void stop() {
    for (auto& context : contexts) context->stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::size_t next = 0;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

void HttpServer::stop() { impl_->stop(); }

std::shared_future<void> HttpServer::stop_accepting() {
  auto closed = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = closed->get_future();
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get(), closed] {
    error_code ignored;
    impl->acceptor.close(ignored);
    closed->set_value();
  });
  return done;
}

error::Result<std::unique_ptr<HttpServer>> HttpServer::bind(asio::io_context& io, const net::SocketAddress& address) {
  auto impl = std::make_unique<Impl>(io);
  auto endpoint = to_endpoint(address);
  auto fail = [&](const error_code& ec) {
    return error::system_error(ec.value(), "bind HTTP listener on " + address.to_string());
  };
  error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6()) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

net::SocketAddress HttpServer::local_address() const {
  error_code ec;
  return to_socket_address(impl_->acceptor.local_endpoint(ec));
}

void HttpServer::start(http::Dispatcher dispatch, std::function<void(error::Error)> on_failure, unsigned workers) {
  impl_->start_workers(std::max(1u, workers));
  auto shared_dispatch = std::make_shared<http::Dispatcher>(std::move(dispatch));
  asio::co_spawn(
      impl_->acceptor.get_executor(),
      [impl = impl_.get(), shared_dispatch, on_failure]() -> asio::awaitable<void> {
        int consecutive_errors = 0;
        for (;;) {
          // Accepted on this context, then handed to a worker: a pending accept then never holds a
          // socket of a worker context, which may be gone before this one is destroyed.
          auto [ec, accepted] = co_await impl->acceptor.async_accept(as_tuple);
          if (ec) {
            // Running out of descriptors or memory is transient; anything persistent ends serving.
            if (ec == asio::error::operation_aborted) co_return;
            if (++consecutive_errors > 100) {
              on_failure(error::system_error(ec.value(), "accept HTTP connection"));
              co_return;
            }
            asio::steady_timer pause(impl->io, std::chrono::milliseconds(10));
            co_await pause.async_wait(as_tuple);
            continue;
          }
          consecutive_errors = 0;
          auto protocol = accepted.local_endpoint(ec).protocol();
          if (ec) continue;
          fd::UniqueFd handle(accepted.release(ec));
          if (ec) continue;
          tcp::socket socket(impl->next_context());
          if (socket.assign(protocol, handle.get(), ec); ec) continue;
          (void)handle.release();  // the socket owns it now
          socket.set_option(tcp::no_delay(true), ec);
          auto executor = socket.get_executor();
          asio::co_spawn(executor, run_session(std::move(socket), shared_dispatch), asio::detached);
        }
      },
      asio::detached);
}

}  // namespace kelmora::transport
