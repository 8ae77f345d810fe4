#pragma once
// The HTTP/1.1 server: accepts connections, reads each request head, asks the dispatcher for
// the route's plan (body limit and handler), buffers the body under that limit, runs the
// handler and writes its answer. Keep-alive, HEAD without a body, 100-continue.
#include <functional>
#include <future>
#include <memory>

#include "error/result.hpp"
#include "http/message.hpp"
#include "net/ip_address.hpp"

namespace boost::asio {
class io_context;
}

namespace kelmora::transport {

class HttpServer {
 public:
  //! Binds and listens; the error reads "bind HTTP listener on <address>" over the OS reason.
  static error::Result<std::unique_ptr<HttpServer>> bind(boost::asio::io_context& io, const net::SocketAddress& address);
  ~HttpServer();

  //! Starts `workers` connection threads and accepts on the context given to `bind`.
  //! `on_failure` is called once when accepting fails for good.
  void start(http::Dispatcher dispatch, std::function<void(error::Error)> on_failure, unsigned workers);
  //! Closes the listener: no connection is accepted any more; those open are served on. Call
  //! while the context given to `bind` runs: the listener is closed there, and the future is
  //! ready once it is.
  std::shared_future<void> stop_accepting();
  //! Stops the connection threads; connections in progress are abandoned.
  void stop();

  net::SocketAddress local_address() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmora::transport
