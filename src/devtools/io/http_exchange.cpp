#include "devtools/io/http_exchange.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "devtools/http_response.hpp"
#include "devtools/io/loopback_address.hpp"
#include "json/parser.hpp"
#include "transport/tcp_client.hpp"

namespace kelmora::devtools {

namespace {

using transport::TcpConnection;
using transport::TcpFailure;
using JsonResult = error::Result<nlohmann::json, std::string>;

//! One fetch once connected: its connection, its buffer and its one continuation.
struct Exchange {
  TcpConnection connection;
  std::string path;
  JsonDone done;
  std::string buffer;

  void finish(JsonResult result) {
    connection.close();
    auto call = std::move(done);
    call(std::move(result));
  }
};

//! The JSON of a complete raw answer.
JsonResult read_answer(std::string_view bytes, std::string_view path) {
  const auto split = split_http_response(bytes);
  if (!split) return fmt::format("DevTools {} returned a malformed HTTP response.", path);
  const auto status = http_status_code(split->head);
  if (status < 200 || status > 299) return fmt::format("DevTools {} returned HTTP {}.", path, status);
  std::string_view body = split->body;
  if (const auto length = content_length(split->head); length && *length < body.size()) body = body.substr(0, *length);
  auto value = json::parse(body);
  if (!value.ok()) return fmt::format("DevTools {} returned malformed JSON: {}", path, value.error().to_string());
  return value->to_nlohmann();
}

//! Whether the buffer holds a whole head and at least the body it announced.
bool holds_announced_body(std::string_view bytes) {
  const auto split = split_http_response(bytes);
  if (!split) return false;
  const auto length = content_length(split->head);
  return length && split->body.size() >= *length;
}

void read_more(std::shared_ptr<Exchange> exchange) {
  exchange->connection.read_some(
      kDevToolsStepTimeout, kDevToolsReadChunk, [exchange](error::Result<std::string, TcpFailure> read) {
        if (!read.ok()) {
          if (read.error().kind == TcpFailure::Kind::TimedOut)
            return exchange->finish(fmt::format("Timed out reading DevTools {}.", exchange->path));
          return exchange->finish(fmt::format("Unable to read DevTools {}: {}", exchange->path, read.error().message));
        }
        if (read->empty()) return exchange->finish(read_answer(exchange->buffer, exchange->path));
        exchange->buffer += *read;
        if (exchange->buffer.size() > kDevToolsResponseLimit)
          return exchange->finish(fmt::format("DevTools {} response exceeded the size limit.", exchange->path));
        if (holds_announced_body(exchange->buffer))
          return exchange->finish(read_answer(exchange->buffer, exchange->path));
        read_more(std::move(exchange));
      });
}

}  // namespace

void fetch_devtools_json(std::string host, std::string path, std::uint16_t port, JsonDone done) {
  std::string address = loopback_address_text(host, port);
  TcpConnection::connect(
      loopback_connect_host(host), port, kDevToolsStepTimeout,
      [address, path = std::move(path), done = std::move(done)](error::Result<TcpConnection, TcpFailure> connected) mutable {
        if (!connected.ok()) {
          if (connected.error().kind == TcpFailure::Kind::TimedOut)
            return done(fmt::format("Timed out connecting to DevTools endpoint at {}.", address));
          return done(fmt::format("Unable to connect to DevTools endpoint at {}: {}", address, connected.error().message));
        }
        std::string request = fmt::format(
            "GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n", path, address);
        auto exchange = std::make_shared<Exchange>(Exchange{std::move(connected).value(), std::move(path), std::move(done), {}});
        exchange->connection.write_all(std::move(request), kDevToolsStepTimeout,
                                       [exchange](error::Result<void, TcpFailure> written) {
                                         if (written.ok()) return read_more(exchange);
                                         if (written.error().kind == TcpFailure::Kind::TimedOut)
                                           return exchange->finish(fmt::format("Timed out requesting DevTools {}.", exchange->path));
                                         exchange->finish(fmt::format("Unable to request DevTools {}: {}", exchange->path,
                                                                      written.error().message));
                                       });
      });
}

namespace {

struct Attempt {
  const char* host;
  const char* path;
};
constexpr Attempt kAttempts[] = {
    {"127.0.0.1", "/json/list"}, {"127.0.0.1", "/json"}, {"[::1]", "/json/list"}, {"[::1]", "/json"}};

void try_attempt(std::uint16_t port, std::size_t index, std::shared_ptr<std::vector<std::string>> failures, JsonDone done) {
  if (index == std::size(kAttempts)) {
    // Per host "{list}; {json}", the hosts joined by "; " as well.
    return done(fmt::format("{}", fmt::join(*failures, "; ")));
  }
  fetch_devtools_json(kAttempts[index].host, kAttempts[index].path, port,
                      [port, index, failures, done = std::move(done)](JsonResult result) mutable {
                        if (result.ok()) return done(std::move(result));
                        failures->push_back(std::move(result).error());
                        try_attempt(port, index + 1, std::move(failures), std::move(done));
                      });
}

}  // namespace

void fetch_devtools_target_list(std::uint16_t port, JsonDone done) {
  try_attempt(port, 0, std::make_shared<std::vector<std::string>>(), std::move(done));
}

}  // namespace kelmora::devtools
