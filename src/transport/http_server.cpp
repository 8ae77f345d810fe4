#include "transport/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fd/unique_fd.hpp"
#include "transport/internal/connection_registry.hpp"
#include "transport/internal/http_session.hpp"

namespace kelmora::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using internal::ConnectionRegistry;
using internal::ConnectionSlot;
using internal::run_session;

// A bound on one wait for room while too many evicted connections are still closing, should a
// close not report back.
constexpr auto kRoomWaitLimit = std::chrono::milliseconds(100);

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

// Every loopback address, IPv4-mapped ones too, is the one local peer (key ""): any local
// process may send from any of them.
std::string peer_key(const asio::ip::address& address) {
  if (address.is_loopback()) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped() &&
      asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback())
    return {};
  return address.to_string();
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
std::size_t HttpServer::body_connections() const { return impl_->registry ? impl_->registry->bodies() : 0; }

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
