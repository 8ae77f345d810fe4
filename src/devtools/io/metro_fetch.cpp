/*
 * Carries out one HTTP/1.1 request against a bundler on loopback, as a chain of callbacks: check
 * the input, connect, write the head, write the body if there is one, read the answer, decode it.
 * Connecting tries the loopback hosts in turn and remembers which address worked, since the
 * request head names it. Once a connection exists, the caller's callback is wrapped so that the
 * connection is closed before the result is passed on. Failures at any step become message texts
 * and end the chain.
 */
#include "devtools/io/metro_fetch.hpp"

#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "devtools/http_response.hpp"
#include "devtools/io/loopback_http.hpp"
#include "devtools/metro_proxy.hpp"

namespace kelmora::devtools {

namespace {

using transport::TcpConnection;
using transport::TcpFailure;
using MetroResult = error::Result<MetroResource, std::string>;

// Tried in this order. The brackets are needed in the address text and the Host header, and are
// taken off again for the connect call.
constexpr std::array<std::string_view, 2> kLoopbackHosts = {"127.0.0.1", "[::1]"};

void connect_attempt(std::shared_ptr<const std::string> label, std::uint16_t port, std::chrono::milliseconds limit,
                     std::size_t index, std::shared_ptr<std::string> notes, LoopbackConnectDone done) {
  // Reached when both hosts have failed; `notes` then holds an entry for each of them.
  if (index == kLoopbackHosts.size())
    return done(fmt::format("Unable to connect to {} on loopback port {}: {}", *label, port, *notes));
  const auto host = kLoopbackHosts[index];
  std::string address = loopback_address_text(host, port);
  TcpConnection::connect(loopback_connect_host(host), port, limit,
                         [label, port, limit, index, notes, address, done = std::move(done)](
                             error::Result<TcpConnection, TcpFailure> connected) mutable {
                           if (connected.ok())
                             return done(LoopbackConnection{std::move(connected).value(), std::move(address)});
                           if (!notes->empty()) *notes += "; ";
                           *notes += connected.error().kind == TcpFailure::Kind::TimedOut
                                         ? fmt::format("{}: timed out", address)
                                         : fmt::format("{}: {}", address, connected.error().message);
                           connect_attempt(label, port, limit, index + 1, notes, std::move(done));
                         });
}

// Splits head from body, then undoes the body's coding as the head describes it. A failure of
// either step is reported as text, while an HTTP error status is still a successful result whose
// status the caller has to look at.
MetroResult read_answer(std::string_view bytes) {
  const auto split = split_http_response(bytes);
  if (!split) return std::string("Metro returned a malformed HTTP response.");
  auto body = decoded_http_body(split->head, split->body);
  if (!body.ok()) return body.error().message();
  MetroResource resource;
  resource.status = http_status_code(split->head);
  if (const auto type = header_value(split->head, "content-type")) resource.content_type = std::string(*type);
  resource.body = std::move(body).value();
  return resource;
}

MetroResult read_failure(const RawAnswerFailure& failure) {
  switch (failure.kind) {
    case RawAnswerFailure::Kind::TimedOut: return std::string("Timed out reading Metro asset.");
    case RawAnswerFailure::Kind::TooLarge: return std::string("Metro asset exceeded the size limit.");
    default: return fmt::format("Unable to read Metro asset: {}", failure.message);
  }
}

//! Closes the connection, then reports.
MetroDone closing(TcpConnection connection, MetroDone done) {
  // The callback keeps its own handle on the connection, so it can close it whichever step ends
  // the exchange. Closing comes first, so the caller's code runs after the close was requested.
  return [connection, done = std::move(done)](MetroResult result) {
    connection.close();
    done(std::move(result));
  };
}

// The time limit holds for each read, not for the whole answer, so a bundler that keeps sending
// small pieces can take longer than five seconds in total.
void read_response(TcpConnection connection, MetroDone done) {
  read_raw_http_answer(connection, kMetroStepTimeout, kMetroReadChunk, kMetroResponseLimit,
                       [done = std::move(done)](error::Result<std::string, RawAnswerFailure> read) {
                         done(read.ok() ? read_answer(*read) : read_failure(read.error()));
                       });
}

void write_body(TcpConnection connection, std::string body, MetroDone done) {
  // Nothing to send, as with a usual GET: go straight to reading, without an empty write.
  if (body.empty()) return read_response(std::move(connection), std::move(done));
  connection.write_all(std::move(body), kMetroStepTimeout,
                       [connection, done = std::move(done)](error::Result<void, TcpFailure> written) mutable {
                         if (written.ok()) return read_response(std::move(connection), std::move(done));
                         if (written.error().kind == TcpFailure::Kind::TimedOut)
                           return done(std::string("Timed out writing Metro request body."));
                         done(fmt::format("Unable to write Metro request body: {}", written.error().message));
                       });
}

}  // namespace

void connect_loopback_devtools_service(std::string label, std::uint16_t port, std::chrono::milliseconds limit,
                                       LoopbackConnectDone done) {
  connect_attempt(std::make_shared<const std::string>(std::move(label)), port, limit, 0, std::make_shared<std::string>(),
                  std::move(done));
}

void fetch_metro_resource(std::uint16_t port, std::string path, std::string method, std::optional<std::string> query,
                          std::optional<std::string> content_type, std::string body, MetroDone done) {
  // Path and method are checked before anything is opened, so a refused request calls `done` at
  // once, on the caller's thread.
  if (!is_metro_proxy_path(path)) return done(std::string("Not a safe Metro proxy path."));
  if (method != "GET" && method != "HEAD" && method != "POST") return done(std::string("Not an allowed Metro proxy method."));
  std::string target = encode_metro_proxy_path(path);
  // A query that is present but empty still adds the "?"; an absent one adds nothing.
  if (query) target += "?" + *query;
  connect_loopback_devtools_service(
      "Metro", port, kMetroStepTimeout,
      [method = std::move(method), target = std::move(target), content_type = std::move(content_type),
       body = std::move(body), done = std::move(done)](error::Result<LoopbackConnection, std::string> connected) mutable {
        if (!connected.ok()) return done(std::move(connected).error());
        // Host carries the address that actually accepted, such as "[::1]:8081". "Connection:
        // close" asks the server to end the stream after its answer, which is what ends the
        // reading when no Content-Length is given, or when a HEAD answer announces a length but
        // has no body.
        std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n", method, target,
                                       connected->address);
        // Both headers depend on a body being there: a content type given with an empty body is
        // dropped. The length counts bytes, so a body of "é" in UTF-8 gives 2.
        if (!body.empty()) {
          head += fmt::format("Content-Length: {}\r\n", body.size());
          if (content_type) head += fmt::format("Content-Type: {}\r\n", *content_type);
        }
        head += "\r\n";
        // Moved out only after the head was built, because the head still reads
        // `connected->address`.
        auto connection = std::move(connected).value().connection;
        // From here on results have to go through `finish` and not `done`, or the connection would
        // not be closed explicitly.
        auto finish = closing(connection, std::move(done));
        connection.write_all(std::move(head), kMetroStepTimeout,
                             [connection, body = std::move(body), finish = std::move(finish)](
                                 error::Result<void, TcpFailure> written) mutable {
                               if (written.ok()) return write_body(std::move(connection), std::move(body), std::move(finish));
                               if (written.error().kind == TcpFailure::Kind::TimedOut)
                                 return finish(std::string("Timed out requesting Metro asset."));
                               finish(fmt::format("Unable to request Metro asset: {}", written.error().message));
                             });
      });
}

}  // namespace kelmora::devtools
