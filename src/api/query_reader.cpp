/*
 * Decodes a query once into a list of key and value strings, then converts single values on
 * request. The typed readers fetch through the text lookup, so they share its duplicate check and
 * pass its error on unchanged. An absent key is a success holding an empty optional, which a
 * caller can tell from a bad value, reported as an error that starts with the key. Nothing is
 * converted up front, so a malformed number goes unnoticed until its key is read.
 */
#include "api/query_reader.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::api {

error::Result<QueryString, std::string> QueryString::parse(std::optional<std::string_view> raw) {
  QueryString out;
  if (!raw || raw->empty()) return out;
  auto params = boost::urls::parse_query(*raw);
  if (!params) return std::string("invalid percent-encoding");
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  for (auto param : *params) {
    // A key without "=" is stored with an empty value, so "a" and "a=" read alike: present, with
    // empty text.
    std::string value = param.has_value ? text::utf8_lossy(param.value.decode(options)) : std::string();
    out.pairs_.emplace_back(text::utf8_lossy(param.key.decode(options)), std::move(value));
  }
  return out;
}

error::Result<std::optional<std::string>, std::string> QueryString::text(std::string_view key) const {
  std::optional<std::string> found;
  // The scan goes on past the first match, since only the whole list shows a repeat; "a=1&a=1"
  // fails although both values agree.
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) return fmt::format("duplicate field `{}`", key);
    found = v;
  }
  return found;
}

error::Result<std::optional<std::uint64_t>, std::string> QueryString::unsigned_integer(std::string_view key) const {
  auto raw = text(key);
  if (!raw.ok()) return std::move(raw).error();
  if (!*raw) return std::optional<std::uint64_t>();
  auto read = text::parse_decimal<std::uint64_t>(**raw);
  if (!read.ok()) return fmt::format("{}: {}", key, text::integer_text_error_message(*read.error));
  return std::optional<std::uint64_t>(read.value);
}

error::Result<std::optional<std::int64_t>, std::string> QueryString::integer(std::string_view key) const {
  auto raw = text(key);
  if (!raw.ok()) return std::move(raw).error();
  if (!*raw) return std::optional<std::int64_t>();
  std::string_view digits = **raw;
  if (digits.empty()) return fmt::format("{}: cannot parse integer from empty string", key);
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fmt::format("{}: invalid digit found in string", key);
  // from_chars stops at the first non-digit and still succeeds, so "12x" would pass as 12 without
  // this loop. It also refuses a second sign, as in "+-5".
  for (char c : digits)
    if (c < '0' || c > '9') return fmt::format("{}: invalid digit found in string", key);
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // of the most negative value
  auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The bound is one higher for negatives: 9223372036854775808 is accepted after "-" and refused
  // without it.
  if (parsed.ec != std::errc() || magnitude > (negative ? kMaxMagnitude : kMaxMagnitude - 1))
    return fmt::format("{}: number too {} to fit in target type", key, negative ? "small" : "large");
  // Negation is done on the unsigned value, where it wraps: 5 becomes 2^64 - 5, which casts to -5.
  // Negating 2^63 as a signed number would overflow.
  const auto value = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return std::optional<std::int64_t>(value);
}

error::Result<std::optional<bool>, std::string> QueryString::boolean(std::string_view key) const {
  auto raw = text(key);
  if (!raw.ok()) return std::move(raw).error();
  if (!*raw) return std::optional<bool>();
  if (**raw == "true") return std::optional<bool>(true);
  if (**raw == "false") return std::optional<bool>(false);
  return fmt::format("{}: provided string was not `true` or `false`", key);
}

error::Result<std::optional<double>, std::string> QueryString::number(std::string_view key) const {
  auto raw = text(key);
  if (!raw.ok()) return std::move(raw).error();
  if (!*raw) return std::optional<double>();
  std::string_view digits = **raw;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes a "-" itself, so "--5" would get through after one sign was removed. The end
  // check refuses trailing text such as "1.5x".
  if (digits.empty() || digits.starts_with('-') || digits.starts_with('+') || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return fmt::format("{}: invalid float literal", key);
  // Out of range still parses: overflow is infinite, underflow zero. from_chars leaves the
  // value untouched then; strtod gives the infinity or the underflowed value.
  if (ec == std::errc::result_out_of_range) value = std::strtod(std::string(digits).c_str(), nullptr);
  return std::optional<double>(negative ? -value : value);
}

http::Response query_rejection(std::string_view reason) {
  return http::Response::text(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace kelmora::api
