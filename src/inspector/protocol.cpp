/*
 * Builds the requests sent to agents and interprets the JSON that comes back. An incoming message
 * is sorted into a reply, a ready event or something to ignore; further readers then take the id,
 * the outcome or the agent's info from it. Fields of an unexpected type are not errors here: the
 * readers return nothing, and the caller decides what that means.
 */
#include "inspector/protocol.hpp"
#include "json/text.hpp"

#include <limits>

namespace kelmora::inspector {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNoResultText = "Inspector response did not include result.";

// Invalid UTF-8 is replaced, so a bad byte in a string does not make the dump fail.
std::string compact(const Json& value) { return kelmora::json::dump(value, kelmora::json::InvalidUtf8::replace); }

}  // namespace

std::chrono::milliseconds inspector_method_timeout(std::string_view method) {
  return method == kGetHierarchyMethod ? std::chrono::milliseconds(8'000) : std::chrono::milliseconds(10'000);
}

Json inspector_request(std::uint64_t id, std::string_view method, Json params) {
  // nlohmann::json keeps object keys in ascending byte order, nested objects included.
  Json request = Json::object();
  request["id"] = id;
  request["method"] = std::string(method);
  // The key is present even without parameters, as "params":null.
  request["params"] = std::move(params);
  return request;
}

std::string inspector_request_text(const Json& request) { return compact(request); }

std::optional<std::uint64_t> reply_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  // Parsed non-negative numbers are stored as unsigned; the signed branch below serves values
  // built in code. So 5 qualifies in either form, while -1, 5.0 and "5" give no id.
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  if (id->is_number_integer()) {
    auto value = id->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

ReplyOutcome reply_outcome(const Json& reply) {
  // An "error" key wins over "result". {"error":{"message":"no view"}} fails with the text no
  // view, while {"error":{"code":3}} has no message string and fails with the compact text
  // {"code":3}.
  if (auto error = reply.find("error"); error != reply.end()) {
    if (error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
    return compact(*error);
  }
  // Returned as JSON, not as a string, so even a result that is itself a string counts as success.
  if (auto result = reply.find("result"); result != reply.end()) return *result;
  return std::string(kNoResultText);
}

std::optional<std::int64_t> info_process_identifier(const Json& info) {
  if (!info.is_object()) return std::nullopt;
  auto pid = info.find("processIdentifier");
  if (pid == info.end()) return std::nullopt;
  if (pid->is_number_unsigned()) {
    auto value = pid->get<std::uint64_t>();
    // A value such as 9223372036854775808 does not fit the signed type and is refused, where a
    // plain cast would turn it negative.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (pid->is_number_integer()) return pid->get<std::int64_t>();
  return std::nullopt;
}

// Info is recognised by its shape, not by the request it answers: the result must be an object
// with a string protocolVersion and a usable processIdentifier. The result is copied, so the reply
// can still complete its request afterwards.
std::optional<Json> inspector_info_from_response(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return std::nullopt;
  auto version = result->find("protocolVersion");
  if (version == result->end() || !version->is_string()) return std::nullopt;
  if (!info_process_identifier(*result)) return std::nullopt;
  return *result;
}

IncomingMessage classify_incoming_message(std::string_view text) {
  auto message = kelmora::json::parse_nlohmann(text, false);
  if (message.is_discarded()) return IncomingIgnored{};
  return classify_incoming_message(std::move(message));
}

IncomingMessage classify_incoming_message(Json message) {
  if (!message.is_object()) return IncomingIgnored{};
  // The id is tested first, so a message with both a valid id and the ready method counts as a
  // reply.
  if (reply_id(message)) return IncomingReply{std::move(message)};
  // "method" hides "event" and "params" hides "info" whenever they are present, whatever they hold.
  auto method = message.find("method");
  const Json* name = method != message.end() ? &*method : nullptr;
  if (!name) {
    auto event = message.find("event");
    if (event != message.end()) name = &*event;
  }
  if (!name || !name->is_string() || name->get_ref<const std::string&>() != kReadyMethod) return IncomingIgnored{};
  Json info;
  if (auto params = message.find("params"); params != message.end()) info = std::move(*params);
  else if (auto carried = message.find("info"); carried != message.end()) info = std::move(*carried);
  // Read before the info is moved into the result. A ready event without a usable process is still
  // reported, with an empty identifier.
  auto pid = info_process_identifier(info);
  return IncomingReady{std::move(info), pid};
}

}  // namespace kelmora::inspector
