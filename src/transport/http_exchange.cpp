/*
 * Performs each network step after name resolution as an asynchronous operation, run to its end on
 * a private io_context before the next one starts. That gives a blocking caller the deadlines of
 * beast::tcp_stream, which apply to asynchronous operations only. A failure is returned at once
 * with the stage it happened in, and bytes read before it are discarded.
 */
#include "transport/http_exchange.hpp"

#include <cerrno>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

namespace kelmora::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Stage = HttpExchangeFailure::Stage;

error::Error error_of(const error_code& ec) {
  // Beast reports a passed deadline with its own code, turned here into the system's. Other codes
  // outside the system's categories have no errno value, so only their text is kept.
  if (ec == beast::error::timeout) return error::system_error(ETIMEDOUT);
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return error::system_error(ec.value());
  return error::Error(ec.message());
}

HttpExchangeFailure failure(Stage stage, const error_code& ec) { return {stage, error_of(ec)}; }

// Runs one asynchronous operation on the private context to its end.
template <class Start>
error_code run_one(asio::io_context& io, Start start) {
  std::optional<error_code> result;
  start([&](error_code ec, auto&&...) { result = ec; });
  // A context that has run out of work counts as stopped, and run() would return at once without
  // this.
  io.restart();
  io.run();
  return result.value_or(asio::error::operation_aborted);
}

}  // namespace

error::Result<std::string, HttpExchangeFailure> http_exchange(std::string_view host, std::uint16_t port,
                                                              const std::vector<std::string>& pieces,
                                                              const HttpExchangeLimits& limits) {
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto addresses = resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return failure(Stage::Connect, ec);

  beast::tcp_stream stream(io);
  // One deadline covers the attempts on all the resolved addresses together.
  stream.expires_after(limits.connect_timeout);
  ec = run_one(io, [&](auto done) { stream.async_connect(addresses, done); });
  if (ec) return failure(Stage::Connect, ec);

  for (const auto& piece : pieces) {
    stream.expires_after(limits.write_timeout);
    ec = run_one(io, [&](auto done) { asio::async_write(stream, asio::buffer(piece), done); });
    if (ec) return failure(Stage::Write, ec);
  }

  std::string reply;
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    stream.expires_after(limits.read_timeout);
    // Written out instead of using run_one(), which drops the byte count.
    std::optional<error_code> result;
    stream.async_read_some(asio::buffer(buffer), [&](error_code e, std::size_t n) {
      result = e;
      got = n;
    });
    io.restart();
    io.run();
    ec = result.value_or(asio::error::operation_aborted);
    // Subtracting cannot wrap, since reply never exceeds the limit. With a limit of 100 and 90
    // bytes held, 10 more fit and 11 fail.
    if (got > limits.max_reply_bytes - reply.size())
      return HttpExchangeFailure{
          Stage::TooLarge, error::Error(fmt::format("KelMora service reply exceeds {} bytes.", limits.max_reply_bytes))};
    reply.append(buffer, got);
    // The peer's close is the normal end of the reply; bytes that came with it were appended
    // above.
    if (ec == asio::error::eof) break;
    if (ec) return failure(Stage::Read, ec);
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

}  // namespace kelmora::transport
