#include "transport/http_server.hpp"
#include "transport/beast_websocket.hpp"

#include <future>

#include "fd/unique_fd.hpp"
#include "http/websocket.hpp"
#include "logging/logging.hpp"
#include "text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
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

constexpr std::string_view kLogTarget = "kelmora::http";
constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kBodyPieceSize = 64 * 1024;
// Evicted connections not closed yet still hold descriptors: past this many, accepting waits
// until their workers have closed some (newcomers wait in the listen backlog meanwhile).
constexpr std::size_t kMaxClosing = 64;
// A bound on one such wait, should a close not report back.
constexpr auto kRoomWaitLimit = std::chrono::milliseconds(100);
constexpr auto kLimitWarningInterval = std::chrono::seconds(10);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
// The answer to a request without the access token past the budget for such connections.
constexpr std::string_view kTokenFreeRefusal =
    "Too many connections without the access token are open; try again later, or present the access token.";
// The answer to an upgrade past the share of WebSockets.
constexpr std::string_view kSocketsRefusal = "Too many WebSockets are open; close some and try again later.";

constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// The end of a prepared answer's head, as the serializer ends a 1.1 answer kept alive or not.
constexpr std::string_view kHeadEnd = "\r\n";
constexpr std::string_view kCloseHeadEnd = "Connection: close\r\n\r\n";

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

// Every loopback address, IPv4-mapped ones too, is the one local peer (key ""): any local
// process may send from any of them.
std::string peer_key(const asio::ip::address& address) {
  if (address.is_loopback()) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback())
    return {};
  return address.to_string();
}

class ConnectionRegistry;

// One counted connection. `stream` is used on the connection's thread only; `idle`, `evicted`,
// `token_free` and `idle_at` under the registry's lock. The count is given back when the last
// owner (the session, the WebSocket it became, a pending close) lets go.
struct ConnectionSlot : std::enable_shared_from_this<ConnectionSlot> {
  ConnectionSlot(std::shared_ptr<ConnectionRegistry> registry, std::string peer, asio::any_io_executor executor)
      : registry(std::move(registry)), peer(std::move(peer)), executor(std::move(executor)) {}
  ~ConnectionSlot();

  const std::shared_ptr<ConnectionRegistry> registry;
  const std::string peer;
  const asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;
  bool idle = false;
  bool evicted = false;
  bool token_free = false;  // counted against the budget of connections without the token
  bool socket = false;      // a WebSocket, counted against the share of sockets
  bool counted = true;      // false: the server's own connection, outside every limit
  int private_handle = -1;  // the descriptor of such a connection, open as long as the slot
  std::list<ConnectionSlot*>::iterator idle_at;
};

// The open connections of one server, shared by the acceptor and the workers. A connection is
// idle while it waits for a request head (partial heads included) or lingers after its last
// answer; only idle ones are evicted, oldest first, and they are closed on their own context.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  explicit ConnectionRegistry(ConnectionLimits limits) : limits_(limits) {}

  struct Admission {
    std::shared_ptr<ConnectionSlot> slot;  //!< none: refused, or `wait`
    bool wait = false;                     //!< too many evicted connections are still closing
  };

  //! Called (under the registry's lock, so it must only post) once a close makes room after an
  //! admission was told to wait. Set before the first admission.
  void on_room(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    on_room_ = std::move(listener);
  }

  //! A slot for a new connection from `peer` served on `executor`, after evicting an idle one
  //! when a cap is reached; none when the connection is refused (nothing idle to replace), or
  //! `wait` when evicting would leave more than `kMaxClosing` connections closing at once.
  Admission admit(const std::string& peer, asio::any_io_executor executor) {
    std::vector<std::shared_ptr<ConnectionSlot>> evicted;
    Admission admission;
    std::optional<Warning> warning;
    {
      std::lock_guard lock(mutex_);
      auto room = Room::free;
      if (!peer.empty()) {
        auto it = per_peer_.find(peer);
        if (it != per_peer_.end() && it->second >= limits_.per_peer)
          room = evict_oldest_locked([&](const ConnectionSlot& s) { return s.peer == peer; }, evicted);
        if (room == Room::free && remote_live_ >= limits_.remote_total)
          room = evict_oldest_locked([](const ConnectionSlot& s) { return !s.peer.empty(); }, evicted);
      }
      if (room == Room::free && live_ >= limits_.total)
        room = evict_oldest_locked([](const ConnectionSlot&) { return true; }, evicted);
      if (room == Room::closing_full) {
        admission.wait = room_wanted_ = true;
      } else if (room == Room::free) {
        auto& slot = admission.slot;
        // A new connection waits for its first head: idle from the start, in accept order.
        slot = std::make_shared<ConnectionSlot>(shared_from_this(), peer, std::move(executor));
        slot->idle_at = idle_.insert(idle_.end(), slot.get());
        slot->idle = true;
        ++live_;
        if (!peer.empty()) {
          ++per_peer_[peer];
          ++remote_live_;
        }
      } else {
        ++refused_since_;
      }
      warning = warning_locked();
    }
    for (auto& victim : evicted)
      asio::post(victim->executor, [victim] {
        if (victim->stream) victim->stream->close();
      });
    if (warning) report(*warning);
    return admission;
  }

  //! A slot outside every limit and never evicted, for the server's own connections; none once
  //! `shut_private` has run.
  std::shared_ptr<ConnectionSlot> admit_private(asio::any_io_executor executor, int handle) {
    auto slot = std::make_shared<ConnectionSlot>(shared_from_this(), std::string(), std::move(executor));
    slot->counted = false;
    slot->private_handle = handle;
    std::lock_guard lock(mutex_);
    if (private_shut_) {
      slot->idle_at = private_.end();
      return nullptr;
    }
    slot->idle_at = private_.insert(private_.end(), slot.get());
    return slot;
  }

  //! Once the workers have ended: shuts the private connections down, so that their other ends
  //! read the end at once instead of waiting for an answer that will never come; later ones are
  //! refused.
  void shut_private() {
    std::lock_guard lock(mutex_);
    private_shut_ = true;
    for (auto* slot : private_) ::shutdown(slot->private_handle, SHUT_RDWR);
  }

  //! The connection waits for a request head, or only lingers: it leaves the token-free
  //! budget and may be evicted. False when it was evicted (perhaps before its session
  //! started, when the close found no stream yet).
  bool waiting(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    leave_token_free_locked(slot);
    if (slot.evicted) return false;
    if (!slot.counted) return true;
    if (!slot.idle) slot.idle_at = idle_.insert(idle_.end(), &slot);
    slot.idle = true;
    return true;
  }

  //! The connection serves a request without the access token: counted in that budget until
  //! it waits again or closes. False, with nothing counted, when its peer's share or the
  //! whole budget is taken, or for a peer other than loopback, what is left of it beside the
  //! loopback share.
  bool hold_token_free(ConnectionSlot& slot) {
    std::optional<Warning> warning;
    bool held = false;
    {
      std::lock_guard lock(mutex_);
      if (slot.token_free || !slot.counted) return true;
      auto it = token_free_per_peer_.find(slot.peer);
      std::size_t mine = it == token_free_per_peer_.end() ? 0 : it->second;
      bool room = token_free_ < limits_.token_free_total && mine < limits_.token_free_per_peer;
      if (room && !slot.peer.empty()) {
        auto loopback = token_free_per_peer_.find(std::string());
        const std::size_t others = token_free_ - (loopback == token_free_per_peer_.end() ? 0 : loopback->second);
        room = others + limits_.token_free_loopback < limits_.token_free_total;
      }
      if (room) {
        ++token_free_;
        ++token_free_per_peer_[slot.peer];
        slot.token_free = held = true;
      } else {
        ++token_free_refused_since_;
        warning = warning_locked();
      }
    }
    if (warning) report(*warning);
    return held;
  }

  //! The connection becomes a WebSocket: counted in the share of sockets until it closes.
  //! False, with nothing counted, when that share is taken.
  bool hold_socket(ConnectionSlot& slot) {
    std::optional<Warning> warning;
    {
      std::lock_guard lock(mutex_);
      if (slot.socket || !slot.counted) return true;
      if (sockets_ < limits_.sockets_total) {
        ++sockets_;
        slot.socket = true;
        return true;
      }
      ++sockets_refused_since_;
      warning = warning_locked();
    }
    if (warning) report(*warning);
    return false;
  }

  //! The connection has a request to serve; false when it was evicted meanwhile.
  bool serving(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.evicted) return false;
    if (slot.idle) idle_.erase(slot.idle_at);
    slot.idle = false;
    return true;
  }

  void release(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    leave_token_free_locked(slot);
    if (!slot.counted) {
      if (slot.idle_at != private_.end()) private_.erase(slot.idle_at);
      return;
    }
    if (slot.socket) --sockets_;
    if (slot.idle) idle_.erase(slot.idle_at);
    if (slot.evicted) --closing_;
    else forget_locked(slot.peer);
    if (room_wanted_ && closing_ < kMaxClosing) {
      room_wanted_ = false;
      if (on_room_) on_room_();
    }
  }

  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return live_ + closing_;
  }

  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  std::size_t token_free() const {
    std::lock_guard lock(mutex_);
    return token_free_;
  }

  std::size_t sockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
  }

 private:
  struct Warning {
    std::size_t open, evicted, refused, token_free, token_free_refused, sockets, sockets_refused;
  };

  static void report(const Warning& warning) {
    if (warning.evicted || warning.refused)
      logging::warn(kLogTarget, "Connection limit reached ({} open): closed {} idle and refused {} connections",
                    warning.open, warning.evicted, warning.refused);
    if (warning.token_free_refused)
      logging::warn(kLogTarget, "Connections without the access token at their limit ({} open): refused {} requests",
                    warning.token_free, warning.token_free_refused);
    if (warning.sockets_refused)
      logging::warn(kLogTarget, "WebSockets at their limit ({} open): refused {} upgrades", warning.sockets,
                    warning.sockets_refused);
  }

  void leave_token_free_locked(ConnectionSlot& slot) {
    if (!slot.token_free) return;
    slot.token_free = false;
    --token_free_;
    auto it = token_free_per_peer_.find(slot.peer);
    if (it != token_free_per_peer_.end() && --it->second == 0) token_free_per_peer_.erase(it);
  }

  void forget_locked(const std::string& peer) {
    --live_;
    if (peer.empty()) return;
    --remote_live_;
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
  }

  enum class Room { free, none, closing_full };

  // The oldest idle connection that `eligible` accepts leaves the count and is to be closed.
  template <class Eligible>
  Room evict_oldest_locked(Eligible eligible, std::vector<std::shared_ptr<ConnectionSlot>>& evicted) {
    if (closing_ >= kMaxClosing) return Room::closing_full;
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (!eligible(**it)) continue;
      auto victim = (*it)->weak_from_this().lock();
      if (!victim) continue;  // ending on its own right now
      idle_.erase(it);
      victim->idle = false;
      victim->evicted = true;
      forget_locked(victim->peer);
      ++closing_;
      ++evicted_since_;
      evicted.push_back(std::move(victim));
      return Room::free;
    }
    return Room::none;
  }

  std::optional<Warning> warning_locked() {
    if (evicted_since_ == 0 && refused_since_ == 0 && token_free_refused_since_ == 0 && sockets_refused_since_ == 0)
      return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (last_warning_ && now - *last_warning_ < kLimitWarningInterval) return std::nullopt;
    last_warning_ = now;
    Warning warning{live_ + closing_, evicted_since_, refused_since_, token_free_, token_free_refused_since_,
                    sockets_, sockets_refused_since_};
    evicted_since_ = refused_since_ = token_free_refused_since_ = sockets_refused_since_ = 0;
    return warning;
  }

  mutable std::mutex mutex_;
  const ConnectionLimits limits_;
  std::size_t live_ = 0;     // counted and not evicted
  std::size_t closing_ = 0;  // evicted, descriptor not closed yet
  std::unordered_map<std::string, std::size_t> per_peer_;
  std::size_t remote_live_ = 0;  // those of `live_` from peers other than loopback
  std::size_t sockets_ = 0;      // WebSockets among them
  std::size_t token_free_ = 0;  // connections counted against the token-free budget
  std::unordered_map<std::string, std::size_t> token_free_per_peer_;  // loopback under ""
  std::list<ConnectionSlot*> idle_;  // oldest first
  std::list<ConnectionSlot*> private_;  // the server's own connections, by `idle_at`
  bool private_shut_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::size_t evicted_since_ = 0, refused_since_ = 0, token_free_refused_since_ = 0, sockets_refused_since_ = 0;
  bool room_wanted_ = false;  // an admission waits for `closing_` to drop
  std::function<void()> on_room_;
};

ConnectionSlot::~ConnectionSlot() { registry->release(*this); }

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

asio::awaitable<void> run_session(tcp::socket socket, std::optional<net::SocketAddress> peer,
                                  std::shared_ptr<http::Dispatcher> dispatch, std::shared_ptr<ConnectionSlot> slot) {
  beast::tcp_stream stream(std::move(socket));
  slot->stream = &stream;
  StreamRegistration registration{slot};
  ConnectionRegistry& registry = *slot->registry;
  auto executor = co_await asio::this_coro::executor;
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
    bool is_head = request.method == "HEAD";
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
      auto expect = head_parser.get()[bhttp::field::expect];
      // Read piece by piece: nothing is reserved from the declared length, and a sink takes
      // each piece as it comes.
      bhttp::request_parser<bhttp::buffer_body> body_parser(std::move(head_parser));
      body_parser.body_limit(plan.body_limit);
      if (beast::iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        stream.expires_after(kIdleTimeout);
        auto [cont_ec, cont_n] = co_await bhttp::async_write(stream, go_on, as_tuple);
        if (cont_ec) break;
      }
      stream.expires_after(plan.body_deadline);
      std::unique_ptr<char[]> piece(new char[kBodyPieceSize]);
      error_code body_ec;
      bool sink_stopped = false;
      while (!body_parser.is_done()) {
        body_parser.get().body().data = piece.get();
        body_parser.get().body().size = kBodyPieceSize;
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, body_parser, as_tuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        std::string_view got(piece.get(), kBodyPieceSize - body_parser.get().body().size);
        if (!got.empty()) {
          if (!plan.body_sink) request.body.append(got);
          else if (!plan.body_sink->write(got)) sink_stopped = true;
        }
        if (ec || sink_stopped) {
          body_ec = ec;
          break;
        }
      }
      request.body_sink = plan.body_sink;
      if (sink_stopped) {
        // The handler answers with the sink's own failure.
        keep_alive = false;
        unread_body = true;
      } else if (body_ec == bhttp::error::body_limit) {
        request.body_error = http::BodyError{true, "length limit exceeded"};
        keep_alive = false;
        unread_body = true;
      } else if (body_ec) {
        request.body_error = http::BodyError{false, body_ec.message()};
        keep_alive = false;
      }
    } else if (has_body) {
      // The route does not read bodies: answer, then close.
      keep_alive = false;
      unread_body = true;
    }

    // Most handlers answer inline; only a late answer goes through a channel to this strand.
    auto pending = std::make_shared<PendingAnswer>();
    std::stop_source client_gone;
    request.client_gone = client_gone.get_token();
    plan.handler(std::move(request), http::Responder([pending](http::Response r) { pending->deliver(std::move(r)); }));
    plan.body_sink.reset();
    http::Response answer;
    if (auto ready = pending->take_or_wait(executor)) {
      answer = std::move(*ready);
    } else {
      // Meanwhile the connection is watched: a client that hangs up stops the request's work.
      using namespace asio::experimental::awaitable_operators;
      auto first = co_await (pending->channel->async_receive(as_tuple) || client_hung_up(stream.socket()));
      if (first.index() == 1) {
        if (std::get<1>(first)) client_gone.request_stop();
        first.emplace<0>(co_await pending->channel->async_receive(as_tuple));
      }
      auto [recv_ec, late] = std::move(std::get<0>(first));
      if (recv_ec) break;
      answer = std::move(late);
    }

    if (answer.upgrade && upgrade_head && !unread_body && !registry.hold_socket(*slot)) {
      // The upgrade is never accepted, so the route's socket never starts.
      refusal = 503;
      refusal_text = kSocketsRefusal;
      break;
    }
    if (answer.upgrade && upgrade_head && !unread_body) {
      // The handler took the connection: switch protocols and hand it over, still counted.
      stream.expires_never();
      slot->stream = nullptr;
      auto socket = std::make_shared<BeastWebSocket>(BeastWebSocket::Stream(std::move(stream)), slot);
      socket->stream().set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
      auto [accept_ec] = co_await socket->stream().async_accept(*upgrade_head, asio::as_tuple(asio::use_awaitable));
      if (!accept_ec) (*answer.upgrade)(socket);
      co_return;
    }
    if (answer.upgrade) answer = http::Response::text(400, "This address only accepts WebSocket upgrades.");

    if (answer.prepared) {
      // Head and body as they are, in one gather write: the bytes the serializer would give.
      const auto& prepared = *answer.prepared;
      std::array<asio::const_buffer, 3> pieces{asio::buffer(prepared.head),
                                               asio::buffer(keep_alive ? kHeadEnd : kCloseHeadEnd), {}};
      if (!is_head && prepared.body) pieces[2] = asio::buffer(*prepared.body);
      // Usually the socket takes it all at once; what it does not is written under the timeout.
      error_code write_ec;
      beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(pieces);
      rest.consume(send_now(stream.socket(), pieces, write_ec));
      if (!write_ec && beast::buffer_bytes(rest) > 0) {
        stream.expires_after(kIdleTimeout);
        std::tie(write_ec, std::ignore) = co_await asio::async_write(stream, rest, as_tuple);
      }
      if (write_ec || !keep_alive) break;
      continue;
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
    error_code write_ec;
    if (is_head) std::tie(write_ec, std::ignore) = co_await bhttp::async_write_header(stream, serializer, as_tuple);
    else std::tie(write_ec, std::ignore) = co_await bhttp::async_write(stream, serializer, as_tuple);
    if (write_ec || !keep_alive) break;
  }
  if (refusal) {
    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(*refusal), 11};
    response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    response.body() = *refusal == 431   ? "Request header fields too large."
                      : *refusal == 503 ? std::string(refusal_text)
                                        : "Malformed HTTP request.";
    response.keep_alive(false);
    response.prepare_payload();
    stream.expires_after(kIdleTimeout);
    co_await bhttp::async_write(stream, response, as_tuple);
    unread_body = true;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body && registry.waiting(*slot)) {
    // Closing with unread input would reset the connection before the client reads the
    // answer: discard what the client still sends, for a bounded time and amount. Lingering
    // is a courtesy: the connection may be evicted for a newcomer meanwhile.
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
  explicit Impl(asio::io_context& io)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), room(std::make_shared<asio::steady_timer>(strand)) {}
  ~Impl() {
    stop();
    // Connections that outlive the server (a WebSocket held elsewhere) must not post to it.
    if (registry) registry->on_room(nullptr);
  }

  void start_workers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      auto context = std::make_unique<asio::io_context>(1);
      guards.emplace_back(asio::make_work_guard(*context));
      auto* raw = context.get();
      threads.emplace_back([raw] { raw->run(); });
      contexts.push_back(std::move(context));
    }
  }
  asio::io_context& next_context() { return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }
  void stop() {
    stopped = true;
    for (auto& context : contexts) context->stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
    if (registry) registry->shut_private();
  }

  asio::io_context& io;
  // The accept loop, the listener and `room` are used on this strand only.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  // Woken (cancelled) when closes make room for a connection the loop holds back.
  std::shared_ptr<asio::steady_timer> room;
  std::shared_ptr<ConnectionRegistry> registry;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next = 0;
  std::shared_ptr<http::Dispatcher> dispatch;
  // Set by `start` before anything may open a private connection, and by `stop`.
  std::atomic<bool> started = false, stopped = false;
  // Whether the accept loop runs (on the strand only; set before it starts).
  bool accepting = false;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

void HttpServer::stop() { impl_->stop(); }

std::shared_future<void> HttpServer::stop_accepting() {
  auto closed = std::make_shared<std::promise<void>>();
  std::shared_future<void> done = closed->get_future();
  asio::post(impl_->strand, [impl = impl_.get(), closed] {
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

std::size_t HttpServer::open_connections() const { return impl_->registry ? impl_->registry->open() : 0; }
std::size_t HttpServer::idle_connections() const { return impl_->registry ? impl_->registry->idle() : 0; }
std::size_t HttpServer::token_free_connections() const {
  return impl_->registry ? impl_->registry->token_free() : 0;
}
std::size_t HttpServer::socket_connections() const { return impl_->registry ? impl_->registry->sockets() : 0; }

fd::UniqueFd HttpServer::open_private_connection() {
  if (!impl_->started || impl_->stopped) return {};
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
  fd::UniqueFd client(ends[0]);
  fd::UniqueFd served(ends[1]);
  auto& context = impl_->next_context();
  auto slot = impl_->registry->admit_private(context.get_executor(), served.get());
  if (!slot) return {};
  // Handed to its worker by the accept loop's strand, like an accepted connection: a control
  // thread that no longer runs, or an accept loop that has ended, leaves it unserved (closed at
  // once when the loop has ended), so the probe notices a listener that takes no connections.
  // The slot goes before the descriptor closes, so that no stop shuts a descriptor reused meanwhile.
  struct Handover {
    fd::UniqueFd served;
    std::shared_ptr<ConnectionSlot> slot;
  };
  asio::post(impl_->strand, [impl = impl_.get(), &context, handover = std::make_shared<Handover>(
                                                                 Handover{std::move(served), std::move(slot)})] {
    if (!impl->accepting || !impl->acceptor.is_open() || impl->stopped) return;
    tcp::socket socket(context);
    error_code ec;
    // A stream socket of another family: the session only reads, writes and shuts it down.
    if (socket.assign(tcp::v4(), handover->served.get(), ec); ec) return;
    (void)handover->served.release();
    net::SocketAddress peer{net::IpAddress::loopback_v4(), 0};
    asio::co_spawn(socket.get_executor(), run_session(std::move(socket), peer, impl->dispatch, std::move(handover->slot)),
                   asio::detached);
  });
  return client;
}

void HttpServer::start(http::Dispatcher dispatch, std::function<void(error::Error)> on_failure, unsigned workers,
                       ConnectionLimits limits) {
  impl_->registry = std::make_shared<ConnectionRegistry>(limits);
  impl_->registry->on_room([strand = impl_->strand, room = std::weak_ptr(impl_->room)] {
    asio::post(strand, [room] {
      if (auto timer = room.lock()) timer->cancel();
    });
  });
  impl_->start_workers(std::max(1u, workers));
  auto shared_dispatch = std::make_shared<http::Dispatcher>(std::move(dispatch));
  impl_->dispatch = shared_dispatch;
  impl_->accepting = true;
  impl_->started = true;
  asio::co_spawn(
      impl_->strand,
      [impl = impl_.get(), shared_dispatch, on_failure]() -> asio::awaitable<void> {
        int consecutive_errors = 0;
        for (;;) {
          // Accepted on this context, then handed to a worker: a pending accept then never holds a
          // socket of a worker context, which may be gone before this one is destroyed.
          auto [ec, accepted] = co_await impl->acceptor.async_accept(as_tuple);
          if (ec) {
            // Running out of descriptors or memory is transient; anything persistent ends serving.
            if (ec == asio::error::operation_aborted) {
              impl->accepting = false;
              co_return;
            }
            if (++consecutive_errors > 100) {
              impl->accepting = false;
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
          auto remote = accepted.remote_endpoint(ec);
          if (ec) continue;
          auto& context = impl->next_context();
          auto admission = impl->registry->admit(peer_key(remote.address()), context.get_executor());
          while (admission.wait) {
            // The wake-up is posted to this strand, so it cannot run before the wait starts.
            impl->room->expires_after(kRoomWaitLimit);
            co_await impl->room->async_wait(as_tuple);
            if (!impl->acceptor.is_open()) {
              impl->accepting = false;
              co_return;
            }
            admission = impl->registry->admit(peer_key(remote.address()), context.get_executor());
          }
          auto slot = std::move(admission.slot);
          if (!slot) continue;  // refused: closed as `accepted` goes
          fd::UniqueFd handle(accepted.release(ec));
          if (ec) continue;
          tcp::socket socket(context);
          if (socket.assign(protocol, handle.get(), ec); ec) continue;
          (void)handle.release();  // the socket owns it now
          socket.set_option(tcp::no_delay(true), ec);
          auto executor = socket.get_executor();
          asio::co_spawn(executor, run_session(std::move(socket), to_socket_address(remote), shared_dispatch, std::move(slot)),
                         asio::detached);
        }
      },
      asio::detached);
}

}  // namespace kelmora::transport
