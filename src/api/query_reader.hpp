#pragma once
// Reads a request's query string for the keys a handler declares: pairs in document order,
// "+" as a blank and percent-escapes decoded (bytes that are not UTF-8 are replaced). A
// declared key given twice, or a value that does not parse as its type, makes the query
// unreadable; keys not asked for are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "http/message.hpp"

namespace kelmora::api {

class QueryString {
 public:
  //! Fails with the reason when the text is not a valid query (a broken percent-escape).
  static error::Result<QueryString, std::string> parse(std::optional<std::string_view> raw);

  //! None when absent; "duplicate field `key`" when given twice.
  error::Result<std::optional<std::string>, std::string> text(std::string_view key) const;
  //! Decimal digits, optionally after one "+".
  error::Result<std::optional<std::uint64_t>, std::string> unsigned_integer(std::string_view key) const;
  //! Decimal digits after an optional "+" or "-", within 64 signed bits.
  error::Result<std::optional<std::int64_t>, std::string> integer(std::string_view key) const;
  //! Exactly "true" or "false".
  error::Result<std::optional<bool>, std::string> boolean(std::string_view key) const;
  //! A decimal or exponent form of a number, "inf" or "nan", optionally after one sign.
  error::Result<std::optional<double>, std::string> number(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

//! The answer for a query that cannot be read: 400, plain text "Failed to deserialize query
//! string: <reason>".
http::Response query_rejection(std::string_view reason);

}  // namespace kelmora::api
