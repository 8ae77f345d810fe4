/*
 * Writes nlohmann values as text and parses text into them, with one template behind both `dump`
 * overloads.
 */
#include "json/text.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::json {
namespace {

template <class Json>
std::string dump_value(const Json& value, InvalidUtf8 invalid, int indent) {
  const auto handler =
      invalid == InvalidUtf8::replace ? Json::error_handler_t::replace : Json::error_handler_t::strict;
  // The `false` leaves non-ASCII characters unescaped.
  return value.dump(indent, ' ', false, handler);
}

}  // namespace

std::string dump(const nlohmann::json& value, InvalidUtf8 invalid, int indent) {
  return dump_value(value, invalid, indent);
}

std::string dump(const nlohmann::ordered_json& value, InvalidUtf8 invalid, int indent) {
  return dump_value(value, invalid, indent);
}

// Without exceptions, malformed text gives a discarded value, which the caller must check for.
nlohmann::json parse_nlohmann(std::string_view text, bool allow_exceptions) {
  return nlohmann::json::parse(text, nullptr, allow_exceptions);
}

}  // namespace kelmora::json
