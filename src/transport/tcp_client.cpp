#include "transport/tcp_client.hpp"

#include <array>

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

TcpFailure failed(std::string message) { return {TcpFailure::Kind::Failed, std::move(message)}; }
TcpFailure failed(const error_code& ec) { return failed(ec.message()); }
TcpFailure timed_out() { return {TcpFailure::Kind::TimedOut, "timed out"}; }
TcpFailure too_large(std::size_t limit) {
  return {TcpFailure::Kind::TooLarge, "more than " + std::to_string(limit) + " bytes"};
}

}  // namespace

struct TcpConnection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : socket(io), timer(io) {}

  tcp::socket socket;
  asio::steady_timer timer;  //!< the deadline of the operation in progress
  std::array<char, kTcpReadChunk> chunk{};
  std::string pending;  //!< bytes read past the last line handed out
  bool ended = false;   //!< the peer has closed its side

  void close_now() {
    error_code ignored;
    timer.cancel();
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
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this(), settle, limit](const error_code& ec,
                                                                                         std::size_t n) {
      if (settle->fired) return;
      const std::size_t before = self->pending.size();
      self->pending.append(self->chunk.data(), n);
      if (ec == asio::error::eof) self->ended = true;
      else if (ec) return self->fail(settle, failed(ec));
      self->line_step(settle, limit, before);
    });
  }

  void rest_step(std::shared_ptr<Settle<TextResult>> settle, std::shared_ptr<std::string> data, std::size_t limit) {
    if (data->size() > limit) return fail(settle, too_large(limit));
    if (ended) {
      close_now();
      return settle->fire(std::move(*data));
    }
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this(), settle, data, limit](const error_code& ec,
                                                                                               std::size_t n) {
      if (settle->fired) return;
      data->append(self->chunk.data(), n);
      if (ec == asio::error::eof) self->ended = true;
      else if (ec) return self->fail(settle, failed(ec));
      self->rest_step(settle, data, limit);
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
      settle->fire(TcpConnection(impl));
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

void TcpConnection::read_to_end(std::chrono::milliseconds timeout, std::size_t limit, ReadDone done) const {
  asio::post(impl_->socket.get_executor(), [impl = impl_, timeout, limit, done = std::move(done)]() mutable {
    auto settle = settle_with<Impl::TextResult>(std::move(done));
    impl->arm(timeout, settle);
    impl->rest_step(settle, std::make_shared<std::string>(std::exchange(impl->pending, {})), limit);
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
