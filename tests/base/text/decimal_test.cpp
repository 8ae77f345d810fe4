/*
 * Runs one table of texts through parse_decimal for an unsigned 16-bit and a signed 64-bit target,
 * then tries the upper bound of the unsigned 64-bit one. Each result becomes a string, so values
 * and error messages share a column.
 */
#include "text/decimal.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace kelmora::text {
namespace {

// Gives the parsed number as text, or the message for the error when the parse failed.
template <class I>
std::string outcome(std::string_view in) {
  auto read = parse_decimal<I>(in);
  if (!read.ok()) return std::string(integer_text_error_message(*read.error));
  return std::to_string(read.value);
}

TEST(ParseDecimal, SignsDigitsAndBoundsInTheReadersWords) {
  struct Case {
    std::string_view in;
    std::string_view u16;
    std::string_view i64;
  };
  constexpr std::string_view empty = "cannot parse integer from empty string";
  constexpr std::string_view digit = "invalid digit found in string";
  constexpr std::string_view large = "number too large to fit in target type";
  // A minus sign is an invalid digit for an unsigned target, even in "-0". Leading zeros do not
  // count towards the size: "000065535" fits in 16 bits, while 65536 is one too many.
  for (const auto& c : {
           Case{"4310", "4310", "4310"},
           Case{"+4310", "4310", "4310"},
           Case{"0", "0", "0"},
           Case{"000065535", "65535", "65535"},
           Case{"65536", large, "65536"},
           Case{"70000", large, "70000"},
           Case{"", empty, empty},
           Case{"+", digit, digit},
           Case{"-", digit, digit},
           Case{"-1", digit, "-1"},
           Case{"-0", digit, "0"},
           Case{" 1", digit, digit},
           Case{"1 ", digit, digit},
           Case{"8081x", digit, digit},
           Case{"++1", digit, digit},
           Case{"9223372036854775807", large, "9223372036854775807"},
           Case{"9223372036854775808", large, large},
           Case{"-9223372036854775808", digit, "-9223372036854775808"},
           Case{"-9223372036854775809", digit, "number too small to fit in target type"},
       }) {
    EXPECT_EQ(outcome<std::uint16_t>(c.in), c.u16) << c.in;
    EXPECT_EQ(outcome<std::int64_t>(c.in), c.i64) << c.in;
  }
  // This is 2^64 - 1, the largest value that fits; the next line goes one past it.
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551616"), large);
}

}  // namespace
}  // namespace kelmora::text
