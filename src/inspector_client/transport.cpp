/*
 * Sends one inspector method over the session's transport and hands the outcome to `done`.
 * `query_inspector_session` picks the path: the hub, an HTTP POST to another service instance, or
 * a JSON line to a loopback port. The two network paths run as chains of callbacks (connect,
 * write, read), where a failure at one step ends the chain with its own message. Parsing of URLs
 * and answers sits in functions that do no I/O, so the chains only move bytes and map transport
 * failures to text.
 */
#include "inspector_client/transport.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "inspector/inspector_hub.hpp"
#include "json/parser.hpp"
#include "json/text.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "transport/tcp_client.hpp"

namespace kelmora::inspector_client {

namespace {

using Json = nlohmann::json;
using transport::TcpConnection;
using transport::TcpFailure;

// These two limits apply to hub queries only; the network paths use `kInspectorPeerTimeout` for
// connecting and for reading.
constexpr std::chrono::milliseconds kHierarchyTimeout{8000};
constexpr std::chrono::milliseconds kMethodTimeout{10000};

// Replacing invalid UTF-8 matters because method names, params and agent errors that pass through
// here may hold arbitrary bytes.
std::string compact(const Json& value) { return kelmora::json::dump(value, kelmora::json::InvalidUtf8::replace); }

//! `text` parsed by the service's JSON reader, or the reader's message.
error::Result<Json, std::string> parse_json(std::string_view text) {
  auto value = kelmora::json::parse(text);
  if (!value.ok()) return value.error().to_string();
  return value->to_nlohmann();
}

// With the default limit of 16 << 20 this reads "the answer is longer than 16777216 bytes".
std::string oversized_answer_reason(std::size_t limit) { return fmt::format("the answer is longer than {} bytes", limit); }

}  // namespace

std::chrono::milliseconds inspector_hub_timeout(std::string_view method) {
  return method == "View.getHierarchy" ? kHierarchyTimeout : kMethodTimeout;
}

error::Result<InspectorServiceEndpoint, std::string> InspectorServiceEndpoint::parse(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode(text);
  constexpr std::string_view kScheme = "http://";
  if (!trimmed.starts_with(kScheme)) return fmt::format("Published inspector URL must use http://: {}", text);
  std::string_view authority = trimmed.substr(kScheme.size());
  // Without a slash `find` gives npos, and `substr` then keeps the whole rest.
  authority = authority.substr(0, authority.find('/'));
  std::string_view host, port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fmt::format("Published inspector URL has invalid host: {}", text);
    host = authority.substr(1, close - 1);
    // The size test comes first, so that "[::1]" with nothing after the bracket is reported as a
    // missing port instead of being indexed past its end.
    if (close + 1 >= authority.size() || authority[close + 1] != ':')
      return fmt::format("Published inspector URL is missing a port: {}", text);
    port_text = authority.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:4310" still splits into host "::1"
    // and port "4310".
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return fmt::format("Published inspector URL is missing a port: {}", text);
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  // Parsing into 16 bits bounds the port: 70000 does not fit and is an error.
  const auto port = text::parse_decimal<std::uint16_t>(port_text);
  if (!port.ok())
    return fmt::format("Published inspector URL has invalid port: {}", text::integer_text_error_message(*port.error));
  if (text::trim_unicode(host).empty()) return fmt::format("Published inspector URL has empty host: {}", text);
  return InspectorServiceEndpoint{std::string(host), port.value};
}

// The process identifier selects the agent for the hub and for a remote instance; on a loopback
// port the port alone selects it, so the identifier is not passed on. What is neither remote nor a
// port is a hub session.
void query_inspector_session(const inspector::InspectorHub& hub, const InspectorSession& session, std::string method,
                             Json params, InspectorQueryDone done) {
  if (const auto* remote = std::get_if<InspectorSessionTransport::RemoteWebSocket>(&session.transport.value)) {
    return query_remote_service_inspector(remote->server_url, remote->access_token, session.process_identifier,
                                          std::move(method), std::move(params), std::move(done));
  }
  if (const auto* port = std::get_if<InspectorSessionTransport::TcpNdjson>(&session.transport.value))
    return query_inspector_agent_on_port(port->port, std::move(method), std::move(params), std::move(done));
  // Taken before the call because `method` is moved from in the argument list, where the order of
  // evaluation is not fixed.
  const auto timeout = inspector_hub_timeout(method);
  hub.query_with_timeout(session.process_identifier, std::move(method), std::move(params), timeout, std::move(done));
}

std::string remote_inspector_request(const InspectorServiceEndpoint& endpoint, std::string_view access_token,
                                     std::int64_t process_identifier, std::string_view method, const Json& params) {
  const std::string body =
      compact(Json{{"method", std::string(method)}, {"params", params}, {"processIdentifier", process_identifier}});
  // `parse` strips the brackets of an IPv6 host; they go back on here, since "::1:4310" would be
  // ambiguous in a Host header.
  const std::string host = endpoint.host.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", endpoint.host, endpoint.port)
                               : fmt::format("{}:{}", endpoint.host, endpoint.port);
  // "Connection: close" is essential: the answer is read to the end of the stream, so a peer that
  // kept the connection open would run into the read timeout. Content-Length counts the bytes of
  // the serialized body, not characters.
  return fmt::format(
      "POST /api/inspector/request HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nx-kelmora-token: {}\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      host, access_token, body.size(), body);
}

InspectorQueryResult read_remote_inspector_response(std::string_view bytes, std::string_view method) {
  // Invalid bytes are replaced rather than refused, unlike on the port path. `head`, `body` and
  // `status` are views into this string, so it must outlive them.
  const std::string text = text::utf8_lossy(bytes);
  const auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::string("Published inspector returned malformed HTTP.");
  const std::string_view head = std::string_view(text).substr(0, blank);
  const std::string_view body = std::string_view(text).substr(blank + 4);
  std::string_view status = head.substr(0, head.find('\n'));
  // Cutting at the newline leaves the CR of "HTTP/1.1 200 OK\r\n" behind. When there are no header
  // lines, the cut at the blank line has already removed it.
  if (head.find('\n') != std::string_view::npos && status.ends_with('\r')) status.remove_suffix(1);
  if (status.find(" 2") == std::string_view::npos)
    return fmt::format("Published inspector method {} failed with {}: {}", method, status, body);
  auto parsed = parse_json(text::trim_unicode(body));
  if (!parsed.ok()) return fmt::format("Published inspector returned malformed JSON for method {}: {}", method, parsed.error());
  // Only the presence of "result" is required; a null result is returned as a successful null.
  if (!parsed->is_object() || !parsed->contains("result"))
    return fmt::format("Published inspector method {} did not include a result.", method);
  return Json(parsed->at("result"));
}

// Connecting and reading each get their own 900 ms, so a silent peer can hold the query for about
// 1.8 s, plus the time of the write. A bad URL calls `done` before this function returns.
void query_remote_service_inspector(std::string server_url, std::string access_token, std::int64_t process_identifier,
                                    std::string method, Json params, InspectorQueryDone done, std::size_t answer_limit) {
  auto endpoint = InspectorServiceEndpoint::parse(server_url);
  if (!endpoint.ok()) return done(std::move(endpoint).error());
  // Built before connecting, while `method` is still here; the callback below takes it over for
  // the messages.
  std::string request = remote_inspector_request(*endpoint, access_token, process_identifier, method, params);
  TcpConnection::connect(
      endpoint->host, endpoint->port, kInspectorPeerTimeout,
      [server_url = std::move(server_url), method = std::move(method), request = std::move(request), answer_limit,
       done = std::move(done)](error::Result<TcpConnection, TcpFailure> connected) mutable {
        if (!connected.ok()) {
          if (connected.error().kind == TcpFailure::Kind::TimedOut)
            return done(fmt::format("Timed out connecting to published KelMora service at {}.", server_url));
          return done(fmt::format("Unable to connect to published KelMora service at {}: {}", server_url,
                                  connected.error().message));
        }
        auto connection = std::move(connected).value();
        // Each callback captures its own `connection`, so the handle is still there when the
        // pending operation completes.
        connection.write_all(std::move(request), [connection, method = std::move(method), answer_limit,
                                                  done = std::move(done)](error::Result<void, TcpFailure> written) mutable {
          if (!written.ok())
            return done(fmt::format("Unable to write published inspector request: {}", written.error().message));
          connection.read_to_end(kInspectorPeerTimeout, answer_limit,
                                 [connection, method = std::move(method),
                                  done = std::move(done)](error::Result<std::string, TcpFailure> read) {
                                   // Closed before `done` runs, so the caller's continuation never
                                   // starts with this connection still in use.
                                   connection.close();
                                   if (read.ok()) return done(read_remote_inspector_response(*read, method));
                                   switch (read.error().kind) {
                                     case TcpFailure::Kind::TimedOut:
                                       return done(fmt::format("Timed out waiting for published inspector method {}.", method));
                                     case TcpFailure::Kind::TooLarge:
                                       // An oversized answer gets the same text as one without a
                                       // blank line after its headers.
                                       return done(std::string("Published inspector returned malformed HTTP."));
                                     default:
                                       return done(fmt::format("Unable to read published inspector response: {}",
                                                               read.error().message));
                                   }
                                 });
        });
      });
}

// Has three outcomes: none means the line is something else and reading goes on, while an error or
// a result ends the query. Bad UTF-8 and malformed JSON end it too, as such a line cannot be told
// apart from the response.
std::optional<InspectorQueryResult> read_inspector_agent_line(std::string_view line, std::string_view method) {
  if (!text::is_valid_utf8(line))
    return InspectorQueryResult(std::string("Unable to read inspector response: stream did not contain valid UTF-8"));
  auto parsed = parse_json(text::trim_unicode(line));
  if (!parsed.ok())
    return InspectorQueryResult(fmt::format("Inspector returned malformed JSON for method {}: {}", method, parsed.error()));
  if (!parsed->is_object()) return std::nullopt;
  const auto id = parsed->find("id");
  // The request is sent with id 1, so {"id":2,"result":{}}, an id of "1" as a string and a message
  // without an id are all skipped. The type is tested before the comparison.
  if (id == parsed->end() || !id->is_number_integer() || *id != 1) return std::nullopt;
  // The presence of "error" decides, whatever its value, and it takes precedence over "result".
  if (const auto error = parsed->find("error"); error != parsed->end())
    return InspectorQueryResult(fmt::format("Inspector method {} failed: {}", method, compact(*error)));
  const auto result = parsed->find("result");
  if (result == parsed->end())
    return InspectorQueryResult(fmt::format("Inspector method {} did not include a result.", method));
  return InspectorQueryResult(Json(*result));
}

namespace {

// Reads the lines of one port query until the response, at most `kInspectorAgentLineLimit`.
void read_agent_lines(TcpConnection connection, std::shared_ptr<const std::string> method, std::size_t read,
                      std::size_t limit, InspectorQueryDone done) {
  auto closed = [method] {
    return fmt::format("Inspector connection closed before method {} returned a response.", *method);
  };
  if (read == kInspectorAgentLineLimit) {
    connection.close();
    return done(closed());
  }
  // Timeout and size limit apply to each line anew: an agent that keeps sending unrelated lines
  // can hold the query for up to 16 × 900 ms, or 14.4 s.
  connection.read_line(
      kInspectorPeerTimeout, limit,
      [connection, method, read, limit, closed, done = std::move(done)](
          error::Result<std::optional<std::string>, TcpFailure> line) mutable {
        // Capturing by reference is sound because `finish` is used only while this callback runs.
        auto finish = [&](InspectorQueryResult result) {
          connection.close();
          done(std::move(result));
        };
        if (!line.ok()) {
          switch (line.error().kind) {
            case TcpFailure::Kind::TimedOut:
              return finish(fmt::format("Timed out waiting for in-app inspector method {}.", *method));
            case TcpFailure::Kind::TooLarge:
              return finish(
                  fmt::format("Inspector returned malformed JSON for method {}: {}", *method, oversized_answer_reason(limit)));
            default:
              return finish(fmt::format("Unable to read inspector response: {}", line.error().message));
          }
        }
        // An empty optional inside a successful read is the end of the stream, not an empty line.
        if (!*line) return finish(closed());
        if (auto outcome = read_inspector_agent_line(**line, *method)) return finish(std::move(*outcome));
        // The next read gets `done` and the connection by move, so neither may be touched here
        // afterwards.
        read_agent_lines(std::move(connection), method, read + 1, limit, std::move(done));
      });
}

}  // namespace

void query_inspector_agent_on_port(std::uint16_t port, std::string method, Json params, InspectorQueryDone done,
                                   std::size_t answer_limit) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  // A fixed id is enough, as each connection carries a single request.
  std::string request = compact(Json{{"id", 1}, {"method", method}, {"params", std::move(params)}});
  TcpConnection::connect(
      "127.0.0.1", port, kInspectorPeerTimeout,
      [address = std::move(address), method = std::make_shared<const std::string>(std::move(method)),
       request = std::move(request), answer_limit,
       done = std::move(done)](error::Result<TcpConnection, TcpFailure> connected) mutable {
        if (!connected.ok()) {
          if (connected.error().kind == TcpFailure::Kind::TimedOut)
            return done(fmt::format("Timed out connecting to in-app inspector at {}.", address));
          return done(fmt::format("Unable to connect to in-app inspector at {}: {}", address, connected.error().message));
        }
        auto connection = std::move(connected).value();
        connection.write_all(std::move(request), [connection, method, answer_limit,
                                                  done = std::move(done)](error::Result<void, TcpFailure> written) mutable {
          if (!written.ok()) return done(fmt::format("Unable to write inspector request: {}", written.error().message));
          // The newline ends the request line and goes out only once the body is written; reading
          // starts after both.
          connection.write_all("\n", [connection, method, answer_limit,
                                      done = std::move(done)](error::Result<void, TcpFailure> finished) mutable {
            if (!finished.ok())
              return done(fmt::format("Unable to finish inspector request: {}", finished.error().message));
            read_agent_lines(std::move(connection), method, 0, answer_limit, std::move(done));
          });
        });
      });
}

}  // namespace kelmora::inspector_client
