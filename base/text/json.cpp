/*
 * Thin wrappers that forward to nlohmann's `dump`, `parse` and `accept`, fixing the arguments that
 * callers do not choose.
 */
#include "text/json.hpp"

#include <istream>

#include <nlohmann/json.hpp>

namespace kelmora::json {
namespace {

// One body serves both document types, as each has its own `error_handler_t`.
template <class Json>
std::string dump_value(const Json& value, InvalidUtf8 invalid, int indent) {
  const auto handler =
      invalid == InvalidUtf8::replace ? Json::error_handler_t::replace : Json::error_handler_t::strict;
  return value.dump(indent, ' ', false, handler);
}

}  // namespace

std::string dump(const nlohmann::json& value, InvalidUtf8 invalid, int indent) {
  return dump_value(value, invalid, indent);
}

std::string dump(const nlohmann::ordered_json& value, InvalidUtf8 invalid, int indent) {
  return dump_value(value, invalid, indent);
}

nlohmann::json parse_nlohmann(std::string_view text, bool allow_exceptions, bool ignore_comments) {
  // The null argument is the parser callback: no value is filtered while reading.
  return nlohmann::json::parse(text, nullptr, allow_exceptions, ignore_comments);
}

nlohmann::json parse_nlohmann(std::span<const std::uint8_t> bytes, bool allow_exceptions) {
  // The lexer reads either as the same unsigned code units, so one instantiation serves both.
  return parse_nlohmann(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), allow_exceptions);
}

nlohmann::json parse_nlohmann(std::istream& in, bool allow_exceptions, bool ignore_comments) {
  return nlohmann::json::parse(in, nullptr, allow_exceptions, ignore_comments);
}

nlohmann::ordered_json parse_ordered(std::string_view text, bool allow_exceptions) {
  // Comments are not ignored here, so one in the text is a parse error.
  return nlohmann::ordered_json::parse(text, nullptr, allow_exceptions);
}

// Builds no document and reports bad text by returning false, not by throwing.
bool accept_nlohmann(std::string_view text) { return nlohmann::json::accept(text); }

}  // namespace kelmora::json
