#include "api/routes/devtools_socket.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "api/routes/inspector_discovery.hpp"
#include "api/routes/inspector_transport.hpp"
#include "devtools/io/socket_loop.hpp"
#include "devtools/target_socket.hpp"
#include "devtools/targets.hpp"
#include "logging/logging.hpp"
#include "text/decimal.hpp"

namespace kelmora::api::routes {

namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "kelmora::api::routes::devtools";

}  // namespace

std::optional<std::string> chrome_devtools_source_for_session(const InspectorSession& session) {
  for (std::string_view name : {"react-native", "tesselweaver"})
    if (std::find(session.available_sources.begin(), session.available_sources.end(), name) !=
        session.available_sources.end())
      return std::string(name);
  return std::nullopt;
}

void chrome_devtools_socket_session(std::shared_ptr<http::WebSocket> socket, const AppState& state, std::string udid,
                                    std::string target_id, SocketSessionDone done) {
  constexpr std::string_view kPrefix = "kmi-";
  const auto pid = target_id.starts_with(kPrefix) ? text::parse_decimal<std::int64_t>(std::string_view(target_id).substr(kPrefix.size()))
                                                  : text::IntegerText<std::int64_t>{0, text::IntegerTextError::InvalidDigit};
  if (!pid.ok()) return done(std::string("Invalid Chrome DevTools target id."));
  inspector_session_for_process(
      state, udid, pid.value,
      [socket = std::move(socket), state, udid, done = std::move(done)](error::Result<InspectorSession, std::string> found) mutable {
        if (!found.ok()) return done(std::move(found).error());
        const InspectorSession session = std::move(found).value();
        const auto framework = chrome_devtools_source_for_session(session);
        if (!framework) return done(std::string("This app inspector does not expose a Chrome DevTools target."));
        auto runtime = devtools::runtime_from_target(
            devtools::build_target(udid, std::nullopt, session.info, session.process_identifier, *framework));
        auto link = std::make_shared<const devtools::InspectorQuery>(
            [state, session](std::string method, json params, devtools::InspectorQueryDone answered) {
              query_inspector_session(state, session, std::move(method), std::move(params), std::move(answered));
            });
        devtools::handle_socket(std::move(socket), std::move(runtime), std::move(link),
                                [done = std::move(done)] { done({}); });
      });
}

void chrome_devtools_target_socket(const AppState& state, http::Request request, http::Responder respond) {
  if (auto refusal = http::websocket_upgrade_refusal(request))
    return respond(http::Response::text(refusal->first, std::move(refusal->second)));
  std::string udid(request.param("udid").value_or(""));
  std::string target_id(request.param("target_id").value_or(""));
  respond(http::websocket_accept([state, udid = std::move(udid),
                                  target_id = std::move(target_id)](std::shared_ptr<http::WebSocket> socket) {
    auto ended = [socket, udid, target_id](error::Result<void, std::string> end) {
      if (end.ok()) return;
      logging::debug(kTarget, "Chrome DevTools target socket failed for {}/{}: {}", udid, target_id, end.error());
      // The browser learns nothing but the end of the connection.
      socket->abort();
    };
    chrome_devtools_socket_session(socket, state, udid, target_id, std::move(ended));
  }));
}

}  // namespace kelmora::api::routes
