#pragma once
// nlohmann documents to and from text, compiled in this one unit so that callers that only
// read or write a document do not each instantiate the library's parser and serializer. Each
// function does exactly what the nlohmann call it names does, exceptions included.
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::json {

//! What `dump` does with a string that is not valid UTF-8.
enum class InvalidUtf8 {
  fail,     //!< throws `nlohmann::json::type_error` (316), as `dump()` does
  replace,  //!< writes U+FFFD in its place (`error_handler_t::replace`)
};

//! `value.dump(indent, ' ', false, …)`: compact for -1, otherwise one member per line.
std::string dump(const nlohmann::json& value, InvalidUtf8 invalid = InvalidUtf8::fail, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, InvalidUtf8 invalid = InvalidUtf8::fail, int indent = -1);

//! `nlohmann::json::parse(text, nullptr, allow_exceptions, ignore_comments)`: throws `parse_error`
//! on bad text, or with `allow_exceptions` false returns a discarded value.
nlohmann::json parse_nlohmann(std::string_view text, bool allow_exceptions = true, bool ignore_comments = false);
//! The same over bytes (`parse(bytes.begin(), bytes.end(), nullptr, allow_exceptions)`).
nlohmann::json parse_nlohmann(std::span<const std::uint8_t> bytes, bool allow_exceptions = true);
//! `nlohmann::json::parse(in, nullptr, allow_exceptions, ignore_comments)`: reads `in` to its end.
nlohmann::json parse_nlohmann(std::istream& in, bool allow_exceptions = true, bool ignore_comments = false);

//! `nlohmann::ordered_json::parse(text, nullptr, allow_exceptions)`: members keep the text's order.
nlohmann::ordered_json parse_ordered(std::string_view text, bool allow_exceptions = true);

//! `nlohmann::json::accept(text)`: whether `text` is one JSON value.
bool accept_nlohmann(std::string_view text);

}  // namespace kelmora::json
