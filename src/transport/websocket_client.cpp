/*
 * Opens client WebSocket connections without blocking the caller and reports the socket or a
 * failure through a callback. The URL is checked and split on the chosen executor, then an Attempt
 * resolves the host, connects and does the handshake, each step started by the handler of the one
 * before. Pending handlers hold the Attempt, and each of its paths ends in finish(). The two
 * public functions differ only in the executor they choose.
 */
#include "transport/websocket_client.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "transport/beast_websocket.hpp"
#include "transport/client_thread.hpp"

namespace kelmora::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Outcome = error::Result<std::shared_ptr<http::WebSocket>, WebSocketConnectFailure>;

//! What a handshake needs of a URL.
struct Endpoint {
  std::string host;       //!< for the resolver: a name, or an address without brackets
  std::string port;       //!< digits
  std::string authority;  //!< the Host header: host and port as written
  std::string target;     //!< path and query
  bool secure = false;
};

WebSocketConnectFailure invalid(std::string message) {
  return {WebSocketConnectFailure::Kind::InvalidUrl, std::move(message)};
}
WebSocketConnectFailure connect_failure(std::string message) {
  return {WebSocketConnectFailure::Kind::Connect, std::move(message)};
}

error::Result<Endpoint, WebSocketConnectFailure> endpoint_of(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return invalid("not a URI (" + parsed.error().message() + ")");
  const urls::url_view& url = *parsed;
  Endpoint endpoint;
  switch (url.scheme_id()) {
    case urls::scheme::ws: break;
    case urls::scheme::wss: endpoint.secure = true; break;
    default: return invalid("unsupported URL scheme: " + std::string(url.scheme()));
  }
  if (!url.has_authority() || url.encoded_host().empty()) return invalid("no host name in the URL");
  endpoint.host = url.host_address();
  endpoint.port = endpoint.secure ? "443" : "80";
  if (url.has_port() && !url.port().empty()) {
    const std::string_view digits = url.port();
    std::uint16_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The 16-bit target makes from_chars reject a port above 65535, and the end check refuses
    // digits left unread.
    if (ec != std::errc() || end != digits.data() + digits.size()) return invalid("invalid port: " + std::string(digits));
    endpoint.port = std::to_string(number);
  }
  endpoint.authority = std::string(url.encoded_host_and_port());
  endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  return endpoint;
}

// Refuses control characters other than tab, since a line break in the value could start another
// header. The unsigned type lets bytes above 127 pass; as negative chars they would count as below
// 32.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

//! One connection attempt: resolve, connect, handshake.
struct Attempt : std::enable_shared_from_this<Attempt> {
  // The resolver is declared before the executor member, so it copies the parameter before that is
  // moved from; keep the members in that order.
  Attempt(asio::any_io_executor executor, Endpoint endpoint, std::optional<std::string> origin,
          WebSocketConnectDone done)
      : resolver(executor), executor(std::move(executor)), endpoint(std::move(endpoint)), origin(std::move(origin)),
        done(std::move(done)) {}

  void start() {
    // A wss URL parses well and so ends as a Connect failure, not as InvalidUrl.
    if (endpoint.secure) return fail("TLS is not supported: a wss:// URL cannot be connected");
    // The handler's shared_from_this() reference keeps the attempt alive once start() returns,
    // which is why it must be made with make_shared.
    resolver.async_resolve(endpoint.host, endpoint.port, tcp::resolver::numeric_service,
                           [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type found) {
                             if (ec) return self->fail(ec.message());
                             self->connect(std::move(found));
                           });
  }

  void connect(tcp::resolver::results_type found) {
    // Shared with the handler so that the stream outlives this call; it is moved into the
    // WebSocket only after a connection is made.
    auto stream = std::make_shared<beast::tcp_stream>(executor);
    stream->async_connect(found, [self = shared_from_this(), stream](const error_code& ec, const tcp::endpoint&) {
      if (ec) return self->fail(ec.message());
      self->handshake(std::move(*stream));
    });
  }

  void handshake(beast::tcp_stream stream) {
    auto socket = std::make_shared<BeastWebSocket>(BeastWebSocket::Stream(std::move(stream)), nullptr);
    auto& ws = socket->stream();
    // Set before the handshake so that its time limit covers the handshake too.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // An origin that fails the check is left out, and the handshake goes on without that header.
    if (origin && valid_header_value(*origin))
      ws.set_option(websocket::stream_base::decorator(
          [value = *origin](websocket::request_type& request) { request.set(beast::http::field::origin, value); }));
    // The response is a member because Beast writes to it until the handler runs; the handler also
    // holds the socket for that time.
    ws.async_handshake(response, endpoint.authority, endpoint.target,
                       [self = shared_from_this(), socket](const error_code& ec) {
                         if (!ec) return self->finish(std::shared_ptr<http::WebSocket>(socket));
                         std::string message = ec.message();
                         // A server that answers without upgrading leaves its status in the
                         // response, so a 403 adds (HTTP 403 Forbidden) to the message.
                         if (ec == websocket::error::upgrade_declined && self->response.result_int() != 0)
                           message += " (HTTP " + std::to_string(self->response.result_int()) + " " +
                                      std::string(self->response.reason()) + ")";
                         self->fail(std::move(message));
                       });
  }

  void fail(std::string message) { finish(connect_failure(std::move(message))); }
  void finish(Outcome outcome) {
    // Emptying the callback first means it runs at most once; a later finish() does nothing.
    auto call = std::exchange(done, {});
    if (call) call(std::move(outcome));
  }

  tcp::resolver resolver;
  asio::any_io_executor executor;
  Endpoint endpoint;
  std::optional<std::string> origin;
  WebSocketConnectDone done;
  websocket::response_type response;
};

void connect_on(asio::any_io_executor executor, std::string url, std::optional<std::string> origin,
                WebSocketConnectDone done) {
  // Posting means the callback does not run inside the caller's own call, even when the URL is
  // refused straight away.
  asio::post(executor, [executor, url = std::move(url), origin = std::move(origin), done = std::move(done)]() mutable {
    auto endpoint = endpoint_of(url);
    if (!endpoint.ok()) return done(std::move(endpoint).error());
    std::make_shared<Attempt>(executor, std::move(*endpoint), std::move(origin), std::move(done))->start();
  });
}

}  // namespace

void connect_websocket(std::string url, std::optional<std::string> origin, WebSocketConnectDone done) {
  connect_on(client_io().get_executor(), std::move(url), std::move(origin), std::move(done));
}

void connect_websocket_beside(http::WebSocket& neighbour, std::string url, std::optional<std::string> origin,
                              WebSocketConnectDone done) {
  // Sharing the neighbour's executor runs the new socket's handlers where the neighbour's run. A
  // neighbour of another WebSocket type has no such executor to offer, so the common client one is
  // used.
  if (auto* ours = dynamic_cast<BeastWebSocket*>(&neighbour))
    return connect_on(ours->stream().get_executor(), std::move(url), std::move(origin), std::move(done));
  connect_websocket(std::move(url), std::move(origin), std::move(done));
}

}  // namespace kelmora::transport
