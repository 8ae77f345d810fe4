#pragma once
// The HTTP/1.1 server: accepts connections, reads each request head, asks the dispatcher for
// the route's plan (body limit and handler), buffers the body under that limit, runs the
// handler and writes its answer. Keep-alive, HEAD without a body, 100-continue. Malformed
// framing is answered 400 (431 for an oversized head) before the connection closes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"
#include "http/message.hpp"
#include "net/ip_address.hpp"

namespace boost::asio {
class io_context;
}

namespace kelmora::transport {

//! Bounds on open connections (a WebSocket handed off counts until it closes). At the global
//! cap the oldest connection waiting for a request head (or lingering after its last answer)
//! is closed for a new one; with none waiting, the new one is closed. A peer other than
//! loopback (every loopback address is one local peer) is held to `per_peer` the same way,
//! among its own connections, and all of them together to `remote_total`, among theirs: the
//! rest of the table stays for loopback.
//!
//! Loopback peers cannot be told apart (every local process may send from any loopback address
//! and port, and any of them may hold the token), so what is bounded there is what a connection
//! holds: WebSockets, which stay as long as their client likes, take at most `sockets_total` of
//! the table, loopback and other peers together. An upgrade past it is answered 503. The rest,
//! `total - sockets_total`, is a reserve no holder of sockets can take: it only ever holds
//! requests in progress and idle connections, which give way to newcomers, so a request with
//! the token always finds room soon.
//!
//! A request body must keep arriving: a pause of `body_idle` between its pieces ends the
//! connection. A connection waiting for the rest of a body that no route deadline bounds (the
//! routes with the token; a body already received with its head waits for nothing) counts
//! against `bodies_total` while it waits; past it the request is answered 503 before its body
//! is read. With `sockets_total + bodies_total` below `total`, the rest of the table always
//! holds short work only: requests whose body has arrived, each bounded by its route, and
//! bodies bounded by a route deadline, which the token-free budget holds to a few.
//!
//! A connection serving a request that presents no access token (`RoutePlan::token_free`),
//! and the WebSocket it may become, counts against a budget of its own: at most
//! `token_free_total` in all and `token_free_per_peer` from one peer (loopback included).
//! Past it such a request is answered 503 and the connection closed. Kept well below
//! `total`, the budget leaves the rest to clients with the token: what an outsider holds
//! beyond it can always be closed for a newcomer. Of the total, `token_free_loopback` is kept
//! for loopback: other peers together hold the rest at most. The service's own health probe
//! takes no place at all (`open_private_connection`).
struct ConnectionLimits {
  std::size_t total = 1024;
  std::size_t per_peer = 128;
  std::size_t remote_total = 768;
  std::size_t sockets_total = 896;
  std::size_t token_free_total = 256;
  std::size_t token_free_per_peer = 64;
  std::size_t token_free_loopback = 64;
  std::size_t bodies_total = 64;
  std::chrono::milliseconds body_idle{5000};
};

class HttpServer {
 public:
  //! Binds and listens; the error reads "bind HTTP listener on <address>" over the OS reason.
  static error::Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io, const net::SocketAddress& address);
  ~HttpServer();

  //! Starts `workers` connection threads and accepts on the context given to `bind`.
  //! `on_failure` is called once when accepting fails for good.
  void start(http::Dispatcher dispatch, std::function<void(error::Error)> on_failure, unsigned workers,
             ConnectionLimits limits = {});
  //! Closes the listener: no connection is accepted any more; those open are served on. Call
  //! while the context given to `bind` runs: the listener is closed there, and the future is
  //! ready once it is.
  std::shared_future<void> stop_accepting();
  //! Stops the connection threads; connections in progress are abandoned.
  void stop();

  net::SocketAddress local_address() const;
  //! Connections counted against the limits now.
  std::size_t open_connections() const;
  //! Those of them waiting for a request head or lingering after their last answer (the ones
  //! a newcomer may replace).
  std::size_t idle_connections() const;
  //! Those of them counted against the budget of connections without the access token.
  std::size_t token_free_connections() const;
  //! The WebSockets among them.
  std::size_t socket_connections() const;
  //! Those of them waiting for the rest of a body, counted against `bodies_total`.
  std::size_t body_connections() const;

  //! A connection to this server that no client can take: the server's end of a connected
  //! local socket pair is served like an accepted loopback connection, outside every limit; the
  //! other end is returned. It is handed over by the accept loop's own strand, so it is served
  //! only while the accept loop runs: once the loop has ended (the listener closed or failed) it
  //! is closed unanswered, and while the loop's thread is stuck it waits. An invalid descriptor
  //! before `start`, after `stop`, or when no pair can be made. For the service's own health probe.
  fd::UniqueFd open_private_connection();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmora::transport
