#include "transport/internal/http_session.hpp"

#include <array>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket.hpp"
#include "text/ascii.hpp"
#include "transport/beast_websocket.hpp"

namespace kelmora::transport::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kBodyPieceSize = 64 * 1024;
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// The answer to a request without the access token past the budget for such connections.
constexpr std::string_view kTokenFreeRefusal =
    "Too many connections without the access token are open; try again later, or present the access token.";
// The answer to a request whose body would wait past the share of bodies still arriving.
constexpr std::string_view kBodiesRefusal = "Too many request bodies are arriving; try again later.";
// The answer to an upgrade past the share of WebSockets.
constexpr std::string_view kSocketsRefusal = "Too many WebSockets are open; close some and try again later.";

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The end of a prepared answer's head, as the serializer ends a 1.1 answer kept alive or not.
constexpr std::string_view kHeadEnd = "\r\n";
constexpr std::string_view kCloseHeadEnd = "Connection: close\r\n\r\n";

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

// Waits while a request's answer is pending: true once the client's side of the connection has
// ended (end of stream, or an error), false when bytes arrive instead (a pipelined request,
// read once the answer has gone).
asio::awaitable<bool> client_hung_up(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple);
  if (ec) co_return ec != asio::error::operation_aborted;
  char byte;
  const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  co_return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// One non-blocking gather write: the bytes the socket took (0 when it takes none now).
std::size_t send_now(tcp::socket& socket, const std::array<asio::const_buffer, 3>& pieces, error_code& ec) {
  std::array<iovec, 3> vectors;
  msghdr message{};
  message.msg_iov = vectors.data();
  for (const auto& piece : pieces)
    if (piece.size() > 0) vectors[message.msg_iovlen++] = {const_cast<void*>(piece.data()), piece.size()};
  for (;;) {
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

bool is_http_error(const error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::bad_method).category();
}

// Reads one request head into `parser`. A bare LF line ending in the head is refused
// (`bad_line_ending`); the parser itself only ever splits on CRLF.
asio::awaitable<error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::empty_body>& parser) {
  std::size_t scanned = 0;  // leading bytes of `buffer` checked for bare LF
  for (;;) {
    if (buffer.size() > 0) {
      std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto end = bytes.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
      std::size_t head = end == std::string_view::npos ? bytes.size() : end + 4;
      for (std::size_t i = scanned; i < head; ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) co_return make_error_code(bhttp::error::bad_line_ending);
      scanned = head;
      error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      scanned = used >= scanned ? 0 : scanned - used;
      if (!ec && parser.is_header_done()) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), as_tuple);
    if (ec == asio::error::eof)
      co_return make_error_code(buffer.size() == 0 && !parser.got_some() ? bhttp::error::end_of_stream
                                                                          : bhttp::error::partial_message);
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Framing the parser lets through: a version other than 1.0 or 1.1, or a Transfer-Encoding
// other than exactly one "chunked" (anything else leaves the body's end unknowable).
bool framing_refused(const bhttp::request_parser<bhttp::empty_body>::value_type& head) {
  if (head.version() != 10 && head.version() != 11) return true;
  std::size_t codings = 0;
  for (auto [it, end] = head.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
    std::string_view value = it->value();
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (++codings > 1 || !beast::iequals(value, "chunked")) return true;
  }
  return false;
}

// Clears the slot's stream pointer when the session ends (the slot may outlive it).
struct StreamRegistration {
  std::shared_ptr<ConnectionSlot> slot;
  ~StreamRegistration() { slot->stream = nullptr; }
};

// A place in the share of bodies, given back when the body read ends.
struct BodyShare {
  ConnectionSlot& slot;
  bool held = false;
  ~BodyShare() {
    if (held) slot.registry->end_body(slot);
  }
};

// How reading a request body ended.
struct BodyRead {
  bool refused = false;     // the share of bodies was taken: nothing read, the request is refused
  bool keep_alive = true;   // false: the connection closes after the answer
  bool unread = false;      // the client may still be sending the body
  bool write_failed = false;  // the 100-continue could not be sent
};

// Reads the body the head in `head_parser` announces into `request` (or the plan's sink),
// piece by piece: nothing is reserved from the declared length. What `buffer` holds already is
// taken first; only waiting for the rest counts against the share of bodies (a body that no
// route deadline bounds), and each wait is bounded by the idle limit (and by the deadline).
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    bhttp::request_parser<bhttp::empty_body>& head_parser, const http::RoutePlan& plan,
                                    http::Request& request, ConnectionSlot& slot) {
  using clock = std::chrono::steady_clock;
  BodyRead result;
  const ConnectionLimits& limits = slot.registry->limits();
  std::optional<clock::time_point> deadline;
  if (plan.body_deadline) deadline = clock::now() + *plan.body_deadline;
  BodyShare share{slot};
  auto hold_share = [&] {
    if (!share.held && !plan.body_deadline) share.held = slot.registry->hold_body(slot);
    return share.held || plan.body_deadline;
  };

  bhttp::request_parser<bhttp::buffer_body> parser(std::move(head_parser));
  parser.body_limit(plan.body_limit);
  parser.eager(true);
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    // The client waits for this before sending: a body that would be refused is never asked for.
    if (!hold_share()) {
      result.refused = true;
      co_return result;
    }
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
    stream.expires_after(kIdleTimeout);
    auto [cont_ec, cont_n] = co_await bhttp::async_write(stream, go_on, as_tuple);
    if (cont_ec) {
      result.write_failed = true;
      co_return result;
    }
  }

  std::unique_ptr<char[]> piece(new char[kBodyPieceSize]);
  auto& body = parser.get().body();
  body.data = piece.get();
  body.size = kBodyPieceSize;
  bool sink_stopped = false;
  // Hands the filled part of the piece on and starts the next one.
  auto flush = [&] {
    std::string_view got(piece.get(), kBodyPieceSize - body.size);
    if (!got.empty()) {
      if (!plan.body_sink) request.body.append(got);
      else if (!plan.body_sink->write(got)) sink_stopped = true;
    }
    body.data = piece.get();
    body.size = kBodyPieceSize;
  };
  error_code ec;
  while (!parser.is_done()) {
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      const bool piece_full = ec == bhttp::error::need_buffer;
      if (piece_full) ec = {};
      flush();
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || sink_stopped) break;
      if (used == 0 && !piece_full) break;
    }
    if (ec || sink_stopped || parser.is_done()) break;
    // The rest is still on its way: this connection now waits on its client.
    if (!hold_share()) {
      result.refused = true;
      co_return result;
    }
    auto wait = std::chrono::duration_cast<clock::duration>(limits.body_idle);
    if (deadline) {
      const auto now = clock::now();
      if (now >= *deadline) {
        ec = beast::error::timeout;
        break;
      }
      wait = std::min(wait, *deadline - now);
    }
    stream.expires_after(wait);
    auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), as_tuple);
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = make_error_code(bhttp::error::partial_message);
      break;
    }
    if (read_ec) {
      ec = read_ec;
      break;
    }
  }

  request.body_sink = plan.body_sink;
  if (sink_stopped) {
    // The handler answers with the sink's own failure.
    result.keep_alive = false;
    result.unread = true;
  } else if (ec == bhttp::error::body_limit) {
    request.body_error = http::BodyError{true, "length limit exceeded"};
    result.keep_alive = false;
    result.unread = true;
  } else if (ec) {
    request.body_error = http::BodyError{false, ec.message()};
    result.keep_alive = false;
  }
  co_return result;
}

// Runs the plan's handler on `request` and waits for its answer; none when the answer can no
// longer come (the channel ended). While the answer is pending, a client that hangs up stops
// the request's work.
asio::awaitable<std::optional<http::Response>> run_handler(tcp::socket& socket, http::RoutePlan& plan,
                                                           http::Request request) {
  auto executor = co_await asio::this_coro::executor;
  // Most handlers answer inline; only a late answer goes through a channel to this strand.
  auto pending = std::make_shared<PendingAnswer>();
  std::stop_source client_gone;
  request.client_gone = client_gone.get_token();
  plan.handler(std::move(request), http::Responder([pending](http::Response r) { pending->deliver(std::move(r)); }));
  plan.body_sink.reset();
  if (auto ready = pending->take_or_wait(executor)) co_return std::move(*ready);
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (pending->channel->async_receive(as_tuple) || client_hung_up(socket));
  if (first.index() == 1) {
    if (std::get<1>(first)) client_gone.request_stop();
    first.emplace<0>(co_await pending->channel->async_receive(as_tuple));
  }
  auto [recv_ec, late] = std::move(std::get<0>(first));
  if (recv_ec) co_return std::nullopt;
  co_return std::move(late);
}

// Writes one answer; the error of the write, if any.
asio::awaitable<error_code> write_answer(beast::tcp_stream& stream, http::Response answer, bool keep_alive,
                                         bool is_head) {
  error_code write_ec;
  if (answer.prepared) {
    // Head and body as they are, in one gather write: the bytes the serializer would give.
    const auto& prepared = *answer.prepared;
    std::array<asio::const_buffer, 3> pieces{asio::buffer(prepared.head),
                                             asio::buffer(keep_alive ? kHeadEnd : kCloseHeadEnd), {}};
    if (!is_head && prepared.body) pieces[2] = asio::buffer(*prepared.body);
    // Usually the socket takes it all at once; what it does not is written under the timeout.
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(pieces);
    rest.consume(send_now(stream.socket(), pieces, write_ec));
    if (!write_ec && beast::buffer_bytes(rest) > 0) {
      stream.expires_after(kIdleTimeout);
      std::tie(write_ec, std::ignore) = co_await asio::async_write(stream, rest, as_tuple);
    }
    co_return write_ec;
  }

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
  if (is_head) std::tie(write_ec, std::ignore) = co_await bhttp::async_write_header(stream, serializer, as_tuple);
  else std::tie(write_ec, std::ignore) = co_await bhttp::async_write(stream, serializer, as_tuple);
  co_return write_ec;
}

// Switches protocols and hands the connection, still counted in `slot`, to the answer's upgrade
// handler; the stream is left moved from.
asio::awaitable<void> hand_over(beast::tcp_stream& stream, const std::shared_ptr<ConnectionSlot>& slot,
                                const bhttp::request<bhttp::empty_body>& upgrade_head, const http::Response& answer) {
  stream.expires_never();
  slot->stream = nullptr;
  auto socket = std::make_shared<BeastWebSocket>(BeastWebSocket::Stream(std::move(stream)), slot);
  socket->stream().set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [accept_ec] = co_await socket->stream().async_accept(upgrade_head, asio::as_tuple(asio::use_awaitable));
  if (!accept_ec) (*answer.upgrade)(socket);
}

// Writes the refusal `status` (431, 503 with `text`, else 400) and closes for sending.
asio::awaitable<void> write_refusal(beast::tcp_stream& stream, int status, std::string_view text) {
  bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(status), 11};
  response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = status == 431   ? "Request header fields too large."
                    : status == 503 ? std::string(text)
                                    : "Malformed HTTP request.";
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(kIdleTimeout);
  co_await bhttp::async_write(stream, response, as_tuple);
}

// Closing with unread input would reset the connection before the client reads the answer:
// discards what the client still sends, for a bounded time and amount. Lingering is a
// courtesy: the connection may be evicted for a newcomer meanwhile.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  std::array<char, 16384> scratch;
  std::size_t discarded = 0;
  stream.expires_after(kLingerTimeout);
  while (discarded < kLingerBytes) {
    auto [drain_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), as_tuple);
    if (drain_ec) break;
    discarded += n;
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::optional<net::SocketAddress> peer,
                                       std::shared_ptr<http::Dispatcher> dispatch, std::shared_ptr<ConnectionSlot> slot) {
  beast::tcp_stream stream(std::move(socket));
  slot->stream = &stream;
  StreamRegistration registration{slot};
  ConnectionRegistry& registry = *slot->registry;
  beast::flat_buffer buffer;
  bool unread_body = false;
  std::optional<int> refusal;  // the status answering malformed framing or a limit
  std::string_view refusal_text;  // the text of a 503
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    head_parser.body_limit(boost::none);
    if (buffer.size() == 0) buffer.shrink_to_fit();
    stream.expires_after(kIdleTimeout);
    if (!registry.waiting(*slot)) break;
    auto read_ec = co_await read_head(stream, buffer, head_parser);
    if (!registry.serving(*slot)) break;
    if (read_ec) {
      if (read_ec == bhttp::error::header_limit) refusal = 431;
      else if (is_http_error(read_ec) && read_ec != bhttp::error::end_of_stream && read_ec != bhttp::error::partial_message)
        refusal = 400;
      break;
    }
    if (framing_refused(head_parser.get())) {
      refusal = 400;
      break;
    }

    http::Request request = request_head(head_parser.get(), peer);
    std::optional<bhttp::request<bhttp::empty_body>> upgrade_head;
    if (beast::websocket::is_upgrade(head_parser.get())) upgrade_head = head_parser.get();
    bool keep_alive = head_parser.get().keep_alive();
    const bool is_head = request.method == "HEAD";
    http::RoutePlan plan = (*dispatch)(request);
    if (plan.token_free && !registry.hold_token_free(*slot)) {
      // Answered without reading a body or running the route.
      refusal = 503;
      refusal_text = kTokenFreeRefusal;
      break;
    }

    bool has_body = head_parser.chunked() || (head_parser.content_length() && *head_parser.content_length() > 0);
    if (has_body && plan.body_limit > 0 && head_parser.content_length() &&
        *head_parser.content_length() > plan.body_limit) {
      // A declared length over the limit is refused without reading the body.
      request.body_error = http::BodyError{true, "length limit exceeded"};
      keep_alive = false;
      unread_body = true;
    } else if (has_body && plan.body_limit > 0) {
      auto read = co_await read_body(stream, buffer, head_parser, plan, request, *slot);
      if (read.write_failed) break;
      if (read.refused) {
        if (plan.body_sink) plan.body_sink->discard();
        refusal = 503;
        refusal_text = kBodiesRefusal;
        break;
      }
      keep_alive = keep_alive && read.keep_alive;
      unread_body = read.unread;
    } else if (has_body) {
      // The route does not read bodies: answer, then close.
      keep_alive = false;
      unread_body = true;
    }

    auto answer = co_await run_handler(stream.socket(), plan, std::move(request));
    if (!answer) break;

    if (answer->upgrade && upgrade_head && !unread_body) {
      if (!registry.hold_socket(*slot)) {
        // The upgrade is never accepted, so the route's socket never starts.
        refusal = 503;
        refusal_text = kSocketsRefusal;
        break;
      }
      co_await hand_over(stream, slot, *upgrade_head, *answer);
      co_return;
    }
    if (answer->upgrade) *answer = http::Response::text(400, "This address only accepts WebSocket upgrades.");

    auto write_ec = co_await write_answer(stream, std::move(*answer), keep_alive, is_head);
    if (write_ec || !keep_alive) break;
  }
  if (refusal) {
    co_await write_refusal(stream, *refusal, refusal_text);
    unread_body = true;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body && registry.waiting(*slot)) co_await linger(stream);
}

}  // namespace

// The coroutine's frame holds the session's own types, so it stays in this file's namespace.
asio::awaitable<void> run_session(tcp::socket socket, std::optional<net::SocketAddress> peer,
                                  std::shared_ptr<http::Dispatcher> dispatch, std::shared_ptr<ConnectionSlot> slot) {
  return serve_connection(std::move(socket), std::move(peer), std::move(dispatch), std::move(slot));
}

}  // namespace kelmora::transport::internal
