/*
 * Turns command-line text into numbers, giving back either the value or a refusal. The integer
 * readers all go through parse_decimal, whose error kind the range-checked ones turn into a
 * message before they compare the number with the caller's limits. Seconds and points are checked
 * as UTF-8, trimmed and read by parse_float, then held to their own rules on finiteness and sign.
 * No state is kept between calls.
 */
#include "cli/value_parsers.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "env/settings.hpp"
#include "text/utf8.hpp"

namespace kelmora::cli {

error::Result<std::uint64_t, DecimalError> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return DecimalError::Empty;
  // Runs before from_chars, which stops quietly at the first character it cannot use. So "12x" is
  // InvalidDigit, as is a second "+" or any "-", and Overflow is left for texts made of digits
  // alone.
  for (char c : text)
    if (c < '0' || c > '9') return DecimalError::InvalidDigit;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return DecimalError::Overflow;
  if (ec != std::errc{} || end != text.data() + text.size()) return DecimalError::InvalidDigit;
  return value;
}

error::Result<std::uint64_t, std::string> parse_decimal_in(std::string_view text, std::uint64_t min,
                                                          std::uint64_t max) {
  auto value = parse_decimal(text);
  if (!value.ok()) {
    switch (value.error()) {
      case DecimalError::Empty: return std::string("cannot read a number from an empty value");
      case DecimalError::InvalidDigit: return std::string("not a decimal integer");
      case DecimalError::Overflow: break;
    }
    // After an overflow there is no number to print, so the message quotes the text as typed; the
    // check below prints the parsed value, so "0070000" is refused as 70000.
    return fmt::format("{} is not in the range {} to {}", text, min, max);
  }
  if (*value < min || *value > max) return fmt::format("{} is not in the range {} to {}", *value, min, max);
  return *value;
}

error::Result<std::int64_t, std::string> parse_signed_decimal_in(std::string_view text, std::int64_t min,
                                                                std::int64_t max) {
  bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // parse_decimal would accept the "+" of "-+5" as its own optional sign, so the pair is refused
  // first.
  if (negative && !digits.empty() && digits.front() == '+') return std::string("not a decimal integer");
  auto magnitude = parse_decimal(digits);
  if (!magnitude.ok()) {
    switch (magnitude.error()) {
      case DecimalError::Empty: return std::string("cannot read a number from an empty value");
      case DecimalError::InvalidDigit: return std::string("not a decimal integer");
      case DecimalError::Overflow: break;
    }
    return fmt::format("{} is not in the range {} to {}", text, min, max);
  }
  // Magnitudes beyond 2^63 are out of every signed range this parser serves.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // 2^63 itself fits only with a minus sign, as the lowest 64-bit value; without one the largest
  // is 2^63 - 1.
  if (*magnitude > kLimit || (!negative && *magnitude == kLimit))
    return fmt::format("{} is not in the range {} to {}", text, min, max);
  // The negation is done in unsigned arithmetic, which wraps: 5 becomes 2^64 - 5, which converts
  // to -5. Negating a signed 2^63 would overflow, while here it ends as the lowest value.
  std::int64_t value = negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
  if (value < min || value > max) return fmt::format("{} is not in the range {} to {}", value, min, max);
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  // from_chars takes no leading "+" and accepts "nan(…)"; this syntax has the first and not
  // the second.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value, std::chars_format::general);
  // Tested before the range error, so that "1e999x" is refused for its tail and not read as
  // infinity.
  if (end != last) return std::nullopt;
  // Out of range is still a number: the C reader gives its overflow (infinity) or underflow
  // (zero or subnormal) value.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

error::Result<double, std::string> parse_seconds_arg(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::string("invalid UTF-8 was detected in the value");
  auto value = cli::parse_float(text::trim_unicode(text));
  if (!value) return std::string("seconds must be a number");
  // Stops NaN and infinity, the latter also from an overflow such as "1e999". A text too small for
  // a double, such as "1e-999", reads as zero and fails the second test.
  if (!std::isfinite(*value) || !(*value > 0.0)) return std::string("seconds must be finite and greater than zero");
  return *value;
}

error::Result<std::pair<double, double>, std::string> parse_point_arg(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::string("invalid UTF-8 was detected in the value");
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::string("point must be in the form x,y");
  auto x = cli::parse_float(text::trim_unicode(text.substr(0, comma)));
  if (!x) return std::string("point x must be a number");
  // Everything after the first comma belongs to y, so "1,2,3" fails here on "2,3".
  auto y = cli::parse_float(text::trim_unicode(text.substr(comma + 1)));
  if (!y) return std::string("point y must be a number");
  // `>= 0` lets negative zero through.
  if (!std::isfinite(*x) || !std::isfinite(*y) || !(*x >= 0.0) || !(*y >= 0.0))
    return std::string("point coordinates must be finite non-negative numbers");
  return std::pair{*x, *y};
}

}  // namespace kelmora::cli
