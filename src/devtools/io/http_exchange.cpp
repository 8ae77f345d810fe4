/*
 * Fetches JSON from a loopback port as a chain of callbacks: connect, write the request, read the
 * raw answer, then parse it. Each step starts from the callback of the one before, and a failed
 * step ends the chain with a text naming what went wrong. The target list lookup runs this chain
 * for one address and path after another until one yields JSON. The callbacks own the state they
 * need, so the caller keeps nothing alive.
 */
#include "devtools/io/http_exchange.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "devtools/http_response.hpp"
#include "devtools/io/loopback_http.hpp"
#include "env/settings.hpp"
#include "json/parser.hpp"
#include "transport/tcp_client.hpp"

namespace kelmora::devtools {

namespace {

using transport::TcpConnection;
using transport::TcpFailure;
using JsonResult = error::Result<nlohmann::json, std::string>;

//! The JSON of a complete raw answer.
JsonResult read_answer(std::string_view bytes, std::string_view path) {
  const auto split = split_http_response(bytes);
  if (!split) return fmt::format("DevTools {} returned a malformed HTTP response.", path);
  const auto status = http_status_code(split->head);
  // A status line that does not read gives 0 and so fails here as well, as "HTTP 0".
  if (status < 200 || status > 299) return fmt::format("DevTools {} returned HTTP {}.", path, status);
  std::string_view body = split->body;
  if (const auto length = content_length(split->head); length && *length < body.size()) body = body.substr(0, *length);
  auto value = json::parse(body);
  if (!value.ok()) return fmt::format("DevTools {} returned malformed JSON: {}", path, value.error().to_string());
  return value->to_nlohmann();
}

JsonResult read_failure(const RawAnswerFailure& failure, std::string_view path) {
  switch (failure.kind) {
    case RawAnswerFailure::Kind::TimedOut: return fmt::format("Timed out reading DevTools {}.", path);
    case RawAnswerFailure::Kind::TooLarge: return fmt::format("DevTools {} response exceeded the size limit.", path);
    default: return fmt::format("Unable to read DevTools {}: {}", path, failure.message);
  }
}

}  // namespace

std::uint32_t devtools_test_wait_scale() { return env::clamped_number("KELMORA_TEST_DEVTOOLS_WAIT_SCALE", 1, 1, 100); }

void fetch_devtools_json(std::string host, std::string path, std::uint16_t port, JsonDone done,
                         std::chrono::milliseconds step) {
  std::string address = loopback_address_text(host, port);
  TcpConnection::connect(
      loopback_connect_host(host), port, step,
      [address, path = std::move(path), done = std::move(done), step](error::Result<TcpConnection, TcpFailure> connected) mutable {
        if (!connected.ok()) {
          if (connected.error().kind == TcpFailure::Kind::TimedOut)
            return done(fmt::format("Timed out connecting to DevTools endpoint at {}.", address));
          return done(fmt::format("Unable to connect to DevTools endpoint at {}: {}", address, connected.error().message));
        }
        std::string request = fmt::format(
            "GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n", path, address);
        auto connection = std::move(connected).value();
        // The connection is copied into the callback, not moved, because this very call is made on
        // it; the later steps read from and close the copy.
        connection.write_all(
            std::move(request), step,
            [connection, path = std::move(path), done = std::move(done), step](error::Result<void, TcpFailure> written) mutable {
              if (!written.ok()) {
                connection.close();
                if (written.error().kind == TcpFailure::Kind::TimedOut)
                  return done(fmt::format("Timed out requesting DevTools {}.", path));
                return done(fmt::format("Unable to request DevTools {}: {}", path, written.error().message));
              }
              read_raw_http_answer(connection, step, kDevToolsReadChunk, kDevToolsResponseLimit,
                                   [connection, path = std::move(path), done = std::move(done)](
                                       error::Result<std::string, RawAnswerFailure> read) {
                                     // Closing comes before done, so a callback that starts the
                                     // next attempt does so after this connection was told to
                                     // close.
                                     connection.close();
                                     done(read.ok() ? read_answer(*read, path) : read_failure(read.error(), path));
                                   });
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

void try_attempt(std::uint16_t port, std::size_t index, std::shared_ptr<std::vector<std::string>> failures, JsonDone done,
                 std::chrono::milliseconds step) {
  if (index == std::size(kAttempts)) {
    // Per host "{list}; {json}", the hosts joined by "; " as well.
    return done(fmt::format("{}", fmt::join(*failures, "; ")));
  }
  fetch_devtools_json(
      kAttempts[index].host, kAttempts[index].path, port,
      [port, index, failures, done = std::move(done), step](JsonResult result) mutable {
        if (result.ok()) return done(std::move(result));
        failures->push_back(std::move(result).error());
        try_attempt(port, index + 1, std::move(failures), std::move(done), step);
      },
      step);
}

}  // namespace

// The step limit applies anew to each connect, write and read of each attempt, so the whole lookup
// can take many times as long; a bound on the total has to come from the caller, as the port
// deadline of the discovery does.
void fetch_devtools_target_list(std::uint16_t port, JsonDone done, std::chrono::milliseconds step) {
  try_attempt(port, 0, std::make_shared<std::vector<std::string>>(), std::move(done), step);
}

}  // namespace kelmora::devtools
