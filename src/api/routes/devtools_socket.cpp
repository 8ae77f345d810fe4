/*
 * Upgrades a request to a WebSocket and connects it to one DevTools target, chosen by the prefix
 * of the target identifier. The handler accepts the upgrade first and looks for the target
 * afterwards, so a target that cannot be found ends the socket and not the HTTP request. Both
 * kinds of session take the socket and a completion callback, which they pass along their
 * asynchronous steps. The callback gets an error text when a step fails and an empty success when
 * the connection has ended.
 */
#include "api/routes/devtools_socket.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "api/routes/inspector_bindings.hpp"
#include "inspector_client/discovery.hpp"
#include "inspector_client/transport.hpp"
#include "devtools/endpoint_registry.hpp"
#include "devtools/io/http_exchange.hpp"
#include "devtools/io/socket_loop.hpp"
#include "devtools/io/websocket_relay.hpp"
#include "devtools/target_socket.hpp"
#include "devtools/targets.hpp"
#include "logging/logging.hpp"
#include "inspector_client/transport.hpp"
#include "text/decimal.hpp"

namespace kelmora::api::routes {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kDevtoolsSocketLog = "kelmora::api::routes::devtools";

// Every other identifier, unknown prefixes included, goes to the in-app session, which refuses
// what does not start with "kmi-".
bool is_proxied_target(std::string_view target_id) {
  return target_id.starts_with("metro-") || target_id.starts_with("cdp-");
}

//! The identifier the element of an endpoint's list gets as a target of that kind, if any.
std::optional<std::string> rebuilt_target_id(bool metro, std::uint16_t port, const Json& element) {
  // The record is built just for its id. Using the target builders avoids a second copy of the id
  // format that could drift from theirs.
  if (metro) return devtools::build_metro_target("", std::nullopt, std::nullopt, port, element).id;
  auto record = devtools::build_chrome_inspector_target("", std::nullopt, port, element);
  // A list element that does not form a target has no identifier and so matches nothing.
  if (!record) return std::nullopt;
  return std::move(record->id);
}

// Wraps the text so that success and failure have different types in the Result; with two plain
// strings, the returns below could not tell a URL from an error message.
struct UpstreamUrl {
  std::string url;
};

//! The socket URL of the first element of `list` whose rebuilt record is `target_id`.
error::Result<UpstreamUrl, std::string> upstream_socket_url(const Json& list, std::uint16_t port,
                                                            const std::string& target_id) {
  // The prefix selects both the id builder and the URL function, which have to belong to the same
  // kind of endpoint.
  const bool metro = target_id.starts_with("metro-");
  for (const auto& element : list) {
    // An empty optional differs from every string, so elements without an id are skipped by this
    // same test.
    if (rebuilt_target_id(metro, port, element) != target_id) continue;
    // The Metro function yields a URL directly, and wrapping it gives both branches one type. The
    // other function may yield none, which the next check handles.
    auto url = metro ? std::optional(devtools::metro_websocket_debugger_url(port, element))
                     : devtools::chrome_inspector_websocket_debugger_url(port, element);
    // The first matching element decides: when it has no URL, the search ends with an error
    // instead of going on to later elements.
    if (!url) return fmt::format("DevTools target {} does not expose a WebSocket URL.", target_id);
    // Only the discovered endpoint itself: a list may name any host and port.
    if (!devtools::names_loopback_endpoint(*url, port))
      return fmt::format("DevTools target {} names a socket outside its endpoint on {}:{}.", target_id,
                         devtools::kLoopbackHost, port);
    return UpstreamUrl{std::move(*url)};
  }
  return fmt::format("DevTools target {} is no longer available.", target_id);
}

}  // namespace

std::optional<std::string> chrome_devtools_source_for_session(const InspectorSession& session) {
  // The outer loop runs over the names, so their order here is the preference, whatever the order
  // in `available_sources`.
  for (std::string_view name : {"react-native", "tesselweaver"})
    if (std::find(session.available_sources.begin(), session.available_sources.end(), name) !=
        session.available_sources.end())
      return std::string(name);
  return std::nullopt;
}

void chrome_devtools_socket_session(std::shared_ptr<http::WebSocket> socket, const AppState& state, std::string udid,
                                    std::string target_id, SocketSessionDone done) {
  constexpr std::string_view kPrefix = "kmi-";
  // "kmi-123" gives 123. A wrong prefix is turned into a digit error by hand so that both cases
  // are refused by the one check below.
  const auto pid = target_id.starts_with(kPrefix)
                       ? text::parse_decimal<std::int64_t>(std::string_view(target_id).substr(kPrefix.size()))
                       : text::IntegerText<std::int64_t>{0, text::IntegerTextError::InvalidDigit};
  if (!pid.ok()) return done(std::string("Invalid Chrome DevTools target id."));
  // The socket and `done` move into the callback, which is `mutable` so that it can move them on.
  inspector_session_for_process(
      state, udid, pid.value,
      [socket = std::move(socket), state, udid,
       done = std::move(done)](error::Result<InspectorSession, std::string> found) mutable {
        if (!found.ok()) return done(std::move(found).error());
        const InspectorSession session = std::move(found).value();
        const auto framework = chrome_devtools_source_for_session(session);
        if (!framework) return done(std::string("This app inspector does not expose a Chrome DevTools target."));
        auto runtime = devtools::runtime_from_target(
            devtools::build_target(udid, std::nullopt, session.info.get(), session.process_identifier, *framework));
        // The link keeps its own copies of the state and the session, since the endpoint sends its
        // queries through it long after this callback has returned.
        auto link = std::make_shared<const devtools::InspectorQuery>(
            [state, session](std::string method, Json params, devtools::InspectorQueryDone answered) {
              query_inspector_session(state.inspectors, session, std::move(method), std::move(params), std::move(answered));
            });
        // The empty result reports an ordinary end, so the caller neither logs nor aborts.
        devtools::handle_socket(std::move(socket), std::move(runtime), std::move(link),
                                [done = std::move(done)] { done({}); });
      });
}

void proxied_devtools_socket_session(std::shared_ptr<http::WebSocket> socket, const AppState& state, std::string udid,
                                     std::string target_id, SocketSessionDone done) {
  // The port is part of the identifier, which comes from the client, so it is parsed and checked
  // before a connection is made to it.
  auto port = devtools::proxied_target_port(target_id);
  if (!port.ok()) return done(std::move(port).error());
  // Only endpoints that a discovery found answering: the identifier alone must not open a
  // relay to any local port.
  if (!state.devtools_endpoints || !state.devtools_endpoints->seen(*port))
    return done(fmt::format("DevTools endpoint on {}:{} has not been discovered.", devtools::kLoopbackHost, *port));
  // The list is fetched again for each connection because the identifier holds no socket URL; the
  // page may also have gone since it was listed.
  devtools::fetch_devtools_target_list(
      *port, [socket = std::move(socket), port = *port, target_id = std::move(target_id),
              done = std::move(done)](error::Result<Json, std::string> list) mutable {
        if (!list.ok()) return done(std::move(list).error());
        // Iterating a JSON object would walk its values as if they were targets, so anything but
        // an array is refused before the search.
        if (!list->is_array())
          return done(
              fmt::format("DevTools endpoint on {}:{} did not return a target list.", devtools::kLoopbackHost, port));
        auto url = upstream_socket_url(*list, port, target_id);
        if (!url.ok()) return done(std::move(url).error());
        devtools::proxy_websocket(std::move(socket), std::move(url->url), [done = std::move(done)] { done({}); });
      },
      devtools::kDevToolsStepTimeout * devtools::devtools_test_wait_scale());
}

void chrome_devtools_target_socket(const AppState& state, http::Request request, http::Responder respond) {
  // This is the last point where the client can get an HTTP status and a message; after the
  // upgrade there is just the socket.
  if (auto refusal = http::websocket_upgrade_refusal(request))
    return respond(http::Response::text(refusal->first, std::move(refusal->second)));
  std::string udid(request.param("udid").value_or(""));
  std::string target_id(request.param("target_id").value_or(""));
  respond(http::websocket_accept([state, udid = std::move(udid),
                                  target_id = std::move(target_id)](std::shared_ptr<http::WebSocket> socket) {
    const bool proxied = is_proxied_target(target_id);
    // The callback holds its own pointer to the socket because the sessions move theirs away, and
    // it still has to abort the connection after a failure.
    auto ended = [socket, udid, target_id, proxied](error::Result<void, std::string> end) {
      if (end.ok()) return;
      if (proxied)
        logging::debug(kDevtoolsSocketLog, "Proxied DevTools target socket failed for {}/{}: {}", udid, target_id, end.error());
      else
        logging::debug(kDevtoolsSocketLog, "Chrome DevTools target socket failed for {}/{}: {}", udid, target_id, end.error());
      // The browser learns nothing but the end of the connection.
      socket->abort();
    };
    // The sessions get copies of the strings, since `ended` needs its own for the log line.
    if (proxied) return proxied_devtools_socket_session(socket, state, udid, target_id, std::move(ended));
    chrome_devtools_socket_session(socket, state, udid, target_id, std::move(ended));
  }));
}

}  // namespace kelmora::api::routes
