#pragma once
// Sending one agent method to the agent behind an inspector session and getting its result:
// through this service's hub, through the HTTP API of the service instance that published the
// agent, or as one line of JSON each way to an agent on a loopback port. Every failure is a
// message text; each query opens its own connection and closes it whatever the outcome.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "inspector/inspector_hub.hpp"
#include "inspector_client/session.hpp"

namespace kelmora::inspector_client {

using InspectorQueryResult = error::Result<nlohmann::json, std::string>;
using InspectorQueryDone = std::function<void(InspectorQueryResult)>;

//! The most a published instance's answer, or one line of a port agent, may hold.
inline constexpr std::size_t kInspectorAnswerLimit = std::size_t{16} << 20;
//! Connecting, and reading the answer (a published instance) or each line (a port agent).
inline constexpr std::chrono::milliseconds kInspectorPeerTimeout{900};
//! A port agent's answer ends with the response among its first lines.
inline constexpr std::size_t kInspectorAgentLineLimit = 16;

//! How long a hub agent is given: 8 s for exactly "View.getHierarchy", 10 s for any other method.
std::chrono::milliseconds inspector_hub_timeout(std::string_view method);

//! A published server URL checked and split.
struct InspectorServiceEndpoint {
  std::string host;  //!< as written, without enclosing brackets
  std::uint16_t port = 0;

  //! "http://" host ":" port, a path after it ignored; the messages quote `text` as given.
  static error::Result<InspectorServiceEndpoint, std::string> parse(std::string_view text);
  bool operator==(const InspectorServiceEndpoint&) const = default;
};

//! The method through the session's transport (a hub agent, through `hub`, within
//! `inspector_hub_timeout`).
void query_inspector_session(const inspector::InspectorHub& hub, const InspectorSession& session, std::string method,
                             nlohmann::json params, InspectorQueryDone done);

//! POST /api/inspector/request of the instance at `server_url` with its token, read to the
//! end of the stream within 900 ms; an answer longer than `answer_limit` is malformed.
void query_remote_service_inspector(std::string server_url, std::string access_token, std::int64_t process_identifier,
                                    std::string method, nlohmann::json params, InspectorQueryDone done,
                                    std::size_t answer_limit = kInspectorAnswerLimit);

//! One request line with id 1 to 127.0.0.1:`port`, then its lines until the response; a line
//! longer than `answer_limit` is malformed.
void query_inspector_agent_on_port(std::uint16_t port, std::string method, nlohmann::json params, InspectorQueryDone done,
                                   std::size_t answer_limit = kInspectorAnswerLimit);

// ---- texts -------------------------------------------------------------------------------

//! The whole HTTP/1.1 request sent to a published instance.
std::string remote_inspector_request(const InspectorServiceEndpoint& endpoint, std::string_view access_token,
                                     std::int64_t process_identifier, std::string_view method, const nlohmann::json& params);
//! The method's result from the bytes a published instance sent before closing.
InspectorQueryResult read_remote_inspector_response(std::string_view bytes, std::string_view method);

//! One line of a port agent: the response's outcome, or none for a line that is not it.
std::optional<InspectorQueryResult> read_inspector_agent_line(std::string_view line, std::string_view method);

}  // namespace kelmora::inspector_client

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using inspector_client::InspectorServiceEndpoint;
using inspector_client::query_inspector_session;
using inspector_client::query_remote_service_inspector;
using inspector_client::query_inspector_agent_on_port;
}  // namespace kelmora::api::routes
