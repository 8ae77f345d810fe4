#pragma once
// The command line's own readers of number texts. The parser library's number conversions
// read "010" as octal, "0x10" as hex and "-1" into an unsigned value as its maximum, so every
// number of the tree goes through these instead.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error/result.hpp"

namespace kelmora::cli {

//! Value parser of `record --seconds`: blanks around the text allowed, then a number that is
//! finite and above zero. Messages: "seconds must be a number", "seconds must be finite and
//! greater than zero".
error::Result<double, std::string> parse_seconds_arg(std::string_view text);

//! Value parser of `describe --point`: "x,y", split at the first comma, each half trimmed,
//! both finite and not negative (negative zero passes).
error::Result<std::pair<double, double>, std::string> parse_point_arg(std::string_view text);

enum class DecimalError { Empty, InvalidDigit, Overflow };

//! Decimal digits with at most one leading "+"; nothing else, no blanks. Leading zeros are
//! decimal ("010" is 10).
error::Result<std::uint64_t, DecimalError> parse_decimal(std::string_view text);

//! `parse_decimal` within [min, max]; the message explains a refusal ("70000 is not in the
//! range 0 to 65535").
error::Result<std::uint64_t, std::string> parse_decimal_in(std::string_view text, std::uint64_t min,
                                                          std::uint64_t max);

//! An optional "+" or "-", then decimal digits as `parse_decimal` takes them, within
//! [min, max] ("-2147483649 is not in the range -2147483648 to 2147483647").
error::Result<std::int64_t, std::string> parse_signed_decimal_in(std::string_view text, std::int64_t min,
                                                                std::int64_t max);

//! A 64-bit float in standard decimal syntax: optional sign, digits with an optional
//! fraction and exponent, or "inf", "infinity", "nan" in any case. No blanks, no hex.
std::optional<double> parse_float(std::string_view text);

}  // namespace kelmora::cli
