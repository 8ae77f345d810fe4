#include "transport/tcp_client.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "transport/client_thread.hpp"

namespace kelmora::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One operation's continuation, called once: by whichever of the operation and its deadline
// ends first; the other then finds it settled and does nothing.
template <class R>
struct Settle {
  std::function<void(R)> done;
  bool fired = false;
  void fire(R result) {
    if (fired) return;
    fired = true;
    auto call = std::move(done);
    call(std::move(result));
  }
};

template <class R>
std::shared_ptr<Settle<R>> settle_with(std::function<void(R)> done) {
  auto settle = std::make_shared<Settle<R>>();
  settle->done = std::move(done);
  return settle;
}

// The most one socket read takes in, whatever a caller allows.
constexpr std::size_t kMaxPiece = std::size_t{1} << 20;

TcpFailure failed(std::string message) { return {TcpFailure::Kind::Failed, std::move(message)}; }
TcpFailure failed(const error_code& ec) { return failed(ec.message()); }
TcpFailure timed_out() { return {TcpFailure::Kind::TimedOut, "timed out"}; }
TcpFailure too_large(std::size_t limit) {
  return {TcpFailure::Kind::TooLarge, "more than " + std::to_string(limit) + " bytes"};
}

}  // namespace

struct TcpConnection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : socket(io), timer(io), write_timer(io) {}

  tcp::socket socket;
  asio::steady_timer timer;        //!< the deadline of the read (or the connect) in progress
  asio::steady_timer write_timer;  //!< the deadline of the write in progress
  std::vector<char> chunk;         //!< where the socket read in flight lands
  std::string pending;             //!< bytes taken from the socket and not handed out yet
  bool ended = false;              //!< the peer has closed its side
  std::optional<std::string> read_error;  //!< why the socket can no longer be read
  bool reading = false;                   //!< a socket read is in flight
  std::function<void()> landed;           //!< who waits for that read

  // The handles share a guard that closes the socket when the last of them goes, also while a
  // read the caller stopped waiting for keeps the connection's state alive.
  struct Guard {
    std::shared_ptr<Impl> impl;
    ~Guard() {
      if (!impl) return;
      auto executor = impl->socket.get_executor();
      asio::post(executor, [impl = std::move(impl)] { impl->close_now(); });
    }
  };
  static std::shared_ptr<Impl> handle(const std::shared_ptr<Impl>& impl) {
    auto guard = std::make_shared<Guard>();
    guard->impl = impl;
    return std::shared_ptr<Impl>(guard, impl.get());
  }

  void close_now() {
    error_code ignored;
    timer.cancel();
    write_timer.cancel();
    socket.close(ignored);
  }

  //! Starts the deadline of an operation: when it passes first, the socket is closed and the
  //! operation fails as timed out.
  template <class R>
  void arm(std::chrono::milliseconds timeout, const std::shared_ptr<Settle<R>>& settle) {
    timer.expires_after(timeout);
    timer.async_wait([self = shared_from_this(), settle](const error_code& ec) {
      if (ec || settle->fired) return;
      self->close_now();
      settle->fire(timed_out());
    });
  }

  //! Settles with a failure and closes.
  template <class R>
  void fail(const std::shared_ptr<Settle<R>>& settle, TcpFailure failure) {
    close_now();
    settle->fire(std::move(failure));
  }

  //! Calls `then` once the socket has given more bytes (into `pending`), ended or failed. A
  //! read still in flight from an operation that gave up is waited for, never doubled, so
  //! what it brings stays in `pending`. `then` is kept here, so it holds the connection only
  //! weakly: a read dropped with the I/O thread at exit must not leave a cycle behind.
  void fill(std::size_t want, std::function<void()> then) {
    landed = std::move(then);
    if (reading) return;
    reading = true;
    chunk.assign(std::clamp<std::size_t>(want, 1, kMaxPiece), 0);
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->reading = false;
      self->pending.append(self->chunk.data(), n);
      if (ec == asio::error::eof) self->ended = true;
      else if (ec && !self->read_error) self->read_error = ec.message();
      if (auto then = std::exchange(self->landed, {})) then();
    });
  }

  using LineResult = error::Result<std::optional<std::string>, TcpFailure>;
  using TextResult = error::Result<std::string, TcpFailure>;

  // Hands out the next line once `pending` holds one (or the stream has ended); `scanned`
  // bytes of `pending` are known to hold no LF.
  void line_step(std::shared_ptr<Settle<LineResult>> settle, std::size_t limit, std::size_t scanned) {
    const auto lf = pending.find('\n', scanned);
    if (lf != std::string::npos) {
      if (lf > limit) return fail(settle, too_large(limit));
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      timer.cancel();
      return settle->fire(std::optional<std::string>(std::move(line)));
    }
    if (pending.size() > limit) return fail(settle, too_large(limit));
    if (ended) {
      timer.cancel();
      if (pending.empty()) return settle->fire(std::optional<std::string>());
      return settle->fire(std::optional<std::string>(std::exchange(pending, {})));
    }
    if (read_error) return fail(settle, failed(*read_error));
    const std::size_t before = pending.size();
    fill(kTcpReadChunk, [weak = weak_from_this(), settle, limit, before] {
      if (auto self = weak.lock(); self && !settle->fired) self->line_step(settle, limit, before);
    });
  }

  void rest_step(std::shared_ptr<Settle<TextResult>> settle, std::size_t limit) {
    if (pending.size() > limit) return fail(settle, too_large(limit));
    if (ended) {
      close_now();
      return settle->fire(std::exchange(pending, {}));
    }
    if (read_error) return fail(settle, failed(*read_error));
    fill(kTcpReadChunk, [weak = weak_from_this(), settle, limit] {
      if (auto self = weak.lock(); self && !settle->fired) self->rest_step(settle, limit);
    });
  }

  void some_step(std::shared_ptr<Settle<TextResult>> settle, std::size_t max) {
    if (!pending.empty()) {
      timer.cancel();
      const std::size_t n = std::min(max, pending.size());
      std::string piece = pending.substr(0, n);
      pending.erase(0, n);
      return settle->fire(std::move(piece));
    }
    if (ended) {
      timer.cancel();
      return settle->fire(std::string());
    }
    if (read_error) return fail(settle, failed(*read_error));
    fill(max, [weak = weak_from_this(), settle, max] {
      if (auto self = weak.lock(); self && !settle->fired) self->some_step(settle, max);
    });
  }
};

void TcpConnection::connect(std::string host, std::uint16_t port, std::chrono::milliseconds timeout, ConnectDone done) {
  auto& io = client_io();
  asio::post(io, [&io, host = std::move(host), port, timeout, done = std::move(done)]() mutable {
    using Outcome = error::Result<TcpConnection, TcpFailure>;
    auto impl = std::make_shared<Impl>(io);
    auto settle = settle_with<Outcome>(std::move(done));
    auto resolver = std::make_shared<tcp::resolver>(io);
    impl->timer.expires_after(timeout);
    // The resolver may still be at work when the deadline passes; its late answer is dropped.
    impl->timer.async_wait([impl, settle, resolver](const error_code& ec) {
      if (ec || settle->fired) return;
      resolver->cancel();
      impl->close_now();
      settle->fire(timed_out());
    });
    auto connected = [impl, settle](const error_code& ec) {
      if (settle->fired) return;
      if (ec) return impl->fail(settle, failed(ec));
      impl->timer.cancel();
      settle->fire(TcpConnection(Impl::handle(impl)));
    };
    error_code not_numeric;
    const auto address = asio::ip::make_address(host, not_numeric);
    if (!not_numeric) return impl->socket.async_connect(tcp::endpoint(address, port), connected);
    resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                            [impl, settle, resolver, connected](const error_code& ec, tcp::resolver::results_type found) {
                              if (settle->fired) return;
                              if (ec) return impl->fail(settle, failed(ec));
                              asio::async_connect(impl->socket, found,
                                                  [connected](const error_code& e, const tcp::endpoint&) { connected(e); });
                            });
  });
}

void TcpConnection::write_all(std::string bytes, WriteDone done) const {
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::post(impl_->socket.get_executor(), [impl = impl_, data, done = std::move(done)]() mutable {
    asio::async_write(impl->socket, asio::buffer(*data),
                      [impl, data, done = std::move(done)](const error_code& ec, std::size_t written) {
                        if (ec) {
                          impl->close_now();
                          return done(failed(ec));
                        }
                        if (written < data->size()) {
                          impl->close_now();
                          return done(failed("failed to write whole buffer"));
                        }
                        done({});
                      });
  });
}

void TcpConnection::write_all(std::string bytes, std::chrono::milliseconds timeout, WriteDone done) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::post(impl_->socket.get_executor(), [impl = impl_, data, deadline, done = std::move(done)]() mutable {
    auto settle = settle_with<error::Result<void, TcpFailure>>(std::move(done));
    impl->write_timer.expires_at(deadline);
    impl->write_timer.async_wait([impl, settle](const error_code& ec) {
      if (ec || settle->fired) return;
      impl->close_now();
      settle->fire(timed_out());
    });
    asio::async_write(impl->socket, asio::buffer(*data), [impl, data, settle](const error_code& ec, std::size_t written) {
      if (settle->fired) return;
      if (ec) return impl->fail(settle, failed(ec));
      if (written < data->size()) return impl->fail(settle, failed("failed to write whole buffer"));
      impl->write_timer.cancel();
      settle->fire({});
    });
  });
}

void TcpConnection::read_some(std::chrono::milliseconds timeout, std::size_t max, ReadDone done) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::post(impl_->socket.get_executor(), [impl = impl_, deadline, max, done = std::move(done)]() mutable {
    auto settle = settle_with<Impl::TextResult>(std::move(done));
    // The deadline only stops the waiting: the socket read stays in flight for the next call.
    impl->timer.expires_at(deadline);
    impl->timer.async_wait([settle](const error_code& ec) {
      if (ec || settle->fired) return;
      settle->fire(timed_out());
    });
    impl->some_step(settle, std::max<std::size_t>(max, 1));
  });
}

void TcpConnection::read_to_end(std::chrono::milliseconds timeout, std::size_t limit, ReadDone done) const {
  asio::post(impl_->socket.get_executor(), [impl = impl_, timeout, limit, done = std::move(done)]() mutable {
    auto settle = settle_with<Impl::TextResult>(std::move(done));
    impl->arm(timeout, settle);
    impl->rest_step(settle, limit);
  });
}

void TcpConnection::read_line(std::chrono::milliseconds timeout, std::size_t limit, LineDone done) const {
  asio::post(impl_->socket.get_executor(), [impl = impl_, timeout, limit, done = std::move(done)]() mutable {
    auto settle = settle_with<Impl::LineResult>(std::move(done));
    impl->arm(timeout, settle);
    impl->line_step(settle, limit, 0);
  });
}

void TcpConnection::close() const {
  asio::post(impl_->socket.get_executor(), [impl = impl_] { impl->close_now(); });
}

}  // namespace kelmora::transport
