#pragma once
// The messages between the service and an in-app inspector agent: requests the service sends
// ({"id","method","params"}, compact, keys sorted), replies the agent sends back (a result or an
// error for an id), and the ready event by which an agent announces itself with its info.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace kelmora::inspector {

inline constexpr std::string_view kGetInfoMethod = "Inspector.getInfo";
inline constexpr std::string_view kPingMethod = "Runtime.ping";
inline constexpr std::string_view kGetHierarchyMethod = "View.getHierarchy";
inline constexpr std::string_view kReadyMethod = "Inspector.ready";

//! How long the service waits for a reply to `method`: 8 s for "View.getHierarchy", else 10 s.
std::chrono::milliseconds inspector_method_timeout(std::string_view method);

//! The request object; its keys (and those of objects in `params`) are kept sorted.
nlohmann::json inspector_request(std::uint64_t id, std::string_view method, nlohmann::json params);
//! The request as written on the wire: compact JSON (bytes that are not UTF-8 become U+FFFD).
std::string inspector_request_text(const nlohmann::json& request);

//! The member "id" when it is an integer from 0 to 2^64-1; none makes the message no reply.
std::optional<std::uint64_t> reply_id(const nlohmann::json& message);

using ReplyOutcome = error::Result<nlohmann::json, std::string>;
//! What a reply means for its request: "error" present (even null) fails it with the error's
//! string "message", else the error's compact JSON; else "result" present (even null) is the
//! value; else the failure "Inspector response did not include result.".
ReplyOutcome reply_outcome(const nlohmann::json& reply);

//! The info's "processIdentifier" when it is an integer that fits 64 signed bits.
std::optional<std::int64_t> info_process_identifier(const nlohmann::json& info);

//! The info carried by a long-poll reply: its "result" when that has a string "protocolVersion"
//! and a 64-bit signed integer "processIdentifier".
std::optional<nlohmann::json> inspector_info_from_response(const nlohmann::json& reply);

//! One message a WebSocket agent sent, classified by precedence: a reply (its id qualifies),
//! else a ready event, else nothing.
struct IncomingReply {
  nlohmann::json message;
};
struct IncomingReady {
  nlohmann::json info;                            //!< null when the event carries none
  std::optional<std::int64_t> process_identifier;  //!< none: the event cannot register
};
struct IncomingIgnored {};
using IncomingMessage = std::variant<IncomingIgnored, IncomingReply, IncomingReady>;

//! Reads a text message: text that is not JSON is ignored.
IncomingMessage classify_incoming_message(std::string_view text);
//! The same for a parsed message.
IncomingMessage classify_incoming_message(nlohmann::json message);

}  // namespace kelmora::inspector
