/*
 * Exercises the readers that turn option text into numbers: seconds, "x,y" points, and plain,
 * ranged and signed decimals. Each returns a result holding either the value or an error. For
 * parse_decimal the error is a DecimalError; the other readers give a message, which is compared
 * word for word in most cases, so rewording one means changing the tables here.
 */
#include "cli/value_parsers.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kelmora::cli {
namespace {

constexpr const char* kNotFinite = "seconds must be finite and greater than zero";
constexpr const char* kNotNumber = "seconds must be a number";

TEST(SecondsArg, AcceptsPositiveFiniteNumbersWithBlanksAround) {
  for (auto [text, expected] : std::initializer_list<std::pair<const char*, double>>{
           {" 2.5 ", 2.5}, {"\t3\n", 3.0}, {"+1.5", 1.5}, {"1e-3", 0.001}, {".5", 0.5},
           // White space is Unicode's: no-break space, ideographic space.
           {"\u00a02.5\u3000", 2.5}}) {
    auto value = parse_seconds_arg(text);
    ASSERT_TRUE(value.ok()) << text;
    // The comparison is exact, so the text must read as the very double the compiler makes of the
    // literal; a reader that is off in the last bit would fail on 0.001.
    EXPECT_EQ(*value, expected) << text;
  }
}

TEST(SecondsArg, RefusalsNameTheRule) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Text that reads as a number but breaks the rule gets the first message, and text that is no
  // number gets the second. "1e400" exceeds a double's range and counts as not finite, "-0" is not
  // greater than zero, and "nan(1)", a form strtod takes, is no number here.
  const Case cases[] = {
      {"0", kNotFinite},   {"-1", kNotFinite},  {"-0", kNotFinite}, {"inf", kNotFinite},
      {"NaN", kNotFinite}, {"1e400", kNotFinite}, {"abc", kNotNumber}, {"", kNotNumber},
      {"   ", kNotNumber}, {"0x10", kNotNumber}, {"1,5", kNotNumber}, {"++1", kNotNumber},
      {"nan(1)", kNotNumber},
  };
  for (const auto& c : cases) {
    auto value = parse_seconds_arg(c.text);
    ASSERT_FALSE(value.ok()) << c.text;
    EXPECT_EQ(value.error(), c.message) << c.text;
  }
}

TEST(PointArg, SplitsAtTheFirstCommaAndTrimsBothHalves) {
  auto point = parse_point_arg("10, 20");
  ASSERT_TRUE(point.ok());
  EXPECT_EQ(*point, std::pair(10.0, 20.0));

  // The blanks are a no-break space, an em space and a narrow no-break space, so trimming only
  // ASCII blanks would leave halves that do not parse.
  auto wide_blanks = parse_point_arg("\u00a010\u2003,\u202f20\u00a0");
  ASSERT_TRUE(wide_blanks.ok());
  EXPECT_EQ(*wide_blanks, std::pair(10.0, 20.0));

  // Minus zero passes the non-negative rule because it is not less than zero, and it keeps its
  // sign. Only signbit can show that, as -0.0 == 0.0 holds.
  auto negative_zero = parse_point_arg("-0,5");
  ASSERT_TRUE(negative_zero.ok());
  EXPECT_TRUE(std::signbit(negative_zero->first));
  EXPECT_EQ(negative_zero->second, 5.0);
}

TEST(PointArg, RefusalsNameThePart) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Splitting at the first comma leaves "2,3" as the second half of "1,2,3", which is why that row
  // blames y. Negative, infinite and NaN halves do read as numbers, so they reach the later
  // coordinate rule.
  const Case cases[] = {
      {"10", "point must be in the form x,y"},
      {"", "point must be in the form x,y"},
      {"a,1", "point x must be a number"},
      {",1", "point x must be a number"},
      {"1,2,3", "point y must be a number"},
      {"1,", "point y must be a number"},
      {"-1,5", "point coordinates must be finite non-negative numbers"},
      {"1,inf", "point coordinates must be finite non-negative numbers"},
      {"nan,1", "point coordinates must be finite non-negative numbers"},
  };
  for (const auto& c : cases) {
    auto point = parse_point_arg(c.text);
    ASSERT_FALSE(point.ok()) << c.text;
    EXPECT_EQ(point.error(), c.message) << c.text;
  }
}

TEST(ValueParsers, InvalidUtf8IsNotReadAsANumber) {
  // The byte 0xff never occurs in UTF-8. The checks ask only for an error other than the
  // not-a-number one and leave its wording open.
  const std::string bad = "1\xff";
  ASSERT_FALSE(parse_seconds_arg(bad).ok());
  EXPECT_NE(parse_seconds_arg(bad).error(), kNotNumber);
  ASSERT_FALSE(parse_point_arg("1,\xff").ok());
  EXPECT_NE(parse_point_arg("1,\xff").error(), "point y must be a number");
}

TEST(Decimal, OnlyDigitsWithOneOptionalPlus) {
  using cli::DecimalError;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    // Rows that expect a refusal and name no error expect InvalidDigit; rows with a value ignore
    // this field.
    DecimalError error = DecimalError::InvalidDigit;
  };
  // The largest 64-bit value is accepted and the next one overflows. A lone "+" counts as empty,
  // since no digits are left after the sign.
  const Case cases[] = {
      {"010", 10},  // decimal, not octal
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt, DecimalError::Overflow},
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt, DecimalError::Empty},
      {"+", std::nullopt, DecimalError::Empty},
  };
  for (const auto& c : cases) {
    auto value = cli::parse_decimal(c.text);
    if (c.value) {
      ASSERT_TRUE(value.ok()) << c.text;
      EXPECT_EQ(*value, *c.value) << c.text;
    } else {
      ASSERT_FALSE(value.ok()) << c.text;
      EXPECT_EQ(value.error(), c.error) << c.text;
    }
  }
}

TEST(Decimal, RangeRefusalNamesTheRange) {
  EXPECT_EQ(*cli::parse_decimal_in("15", 15, 240), 15u);
  EXPECT_EQ(*cli::parse_decimal_in("240", 15, 240), 240u);
  EXPECT_EQ(cli::parse_decimal_in("14", 15, 240).error(), "14 is not in the range 15 to 240");
  EXPECT_EQ(cli::parse_decimal_in("70000", 0, 65535).error(), "70000 is not in the range 0 to 65535");
  // A number too big for 64 bits gets the same range message, with its digits repeated as typed,
  // and no separate overflow error.
  EXPECT_EQ(cli::parse_decimal_in("99999999999999999999", 0, 65535).error(),
            "99999999999999999999 is not in the range 0 to 65535");
}

TEST(Decimal, SignedTakesOneSignAndItsWholeRange) {
  constexpr std::int64_t kMin = INT32_MIN;
  constexpr std::int64_t kMax = INT32_MAX;
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    const char* error = "";
  };
  // At most one sign is taken, and what follows must be plain digits: "-010" is -10, "-" is empty
  // and "-+5" is no integer. Numbers beyond 64 bits still get the range message.
  const Case cases[] = {
      {"-5", -5},
      {"+5", 5},
      {"-010", -10},
      {"-0", 0},
      {"2147483647", kMax},
      {"-2147483648", kMin},
      {"2147483648", std::nullopt, "2147483648 is not in the range -2147483648 to 2147483647"},
      {"-2147483649", std::nullopt, "-2147483649 is not in the range -2147483648 to 2147483647"},
      {"-9223372036854775809", std::nullopt, "-9223372036854775809 is not in the range -2147483648 to 2147483647"},
      {"99999999999999999999", std::nullopt, "99999999999999999999 is not in the range -2147483648 to 2147483647"},
      {"--5", std::nullopt, "not a decimal integer"},
      {"-+5", std::nullopt, "not a decimal integer"},
      {"+-5", std::nullopt, "not a decimal integer"},
      {"-", std::nullopt, "cannot read a number from an empty value"},
      {"-0x5", std::nullopt, "not a decimal integer"},
  };
  for (const auto& c : cases) {
    auto value = cli::parse_signed_decimal_in(c.text, kMin, kMax);
    if (c.value) {
      ASSERT_TRUE(value.ok()) << c.text;
      EXPECT_EQ(*value, *c.value) << c.text;
    } else {
      ASSERT_FALSE(value.ok()) << c.text;
      EXPECT_EQ(value.error(), c.error) << c.text;
    }
  }
  // The full 64-bit range, edges included.
  EXPECT_EQ(*cli::parse_signed_decimal_in("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
  // One past INT64_MAX must be refused and not wrap round to INT64_MIN, which the line above
  // accepts when it is written with its minus sign.
  EXPECT_FALSE(cli::parse_signed_decimal_in("9223372036854775808", INT64_MIN, INT64_MAX).ok());
}

}  // namespace
}  // namespace kelmora::cli
