/*
 * Checks the parsers that split a command's positional values into an optional leading device and
 * the rest: one value, a fixed count of numbers, a centre point or a text. The tables share one
 * model: values are trimmed, blank ones are dropped, and the number left over decides whether the
 * first is a device. Only then are numbers parsed, so a wrong count is reported ahead of a bad
 * number. The command name passed in opens each refusal message.
 */
#include "commands/positional_args.hpp"

#include <gtest/gtest.h>

namespace kelmora::commands {
namespace {

// One accepted input: the raw values, then the device and the value they must split into, with
// nullopt for no device.
struct ValueCase {
  std::vector<std::string> values;
  std::optional<std::string> device;
  std::string value;
};

// Blanks go before the count is taken: {"", "U-1", a tab, "com.example.app"} has four values but
// counts as two, so U-1 is the device. Counting first would refuse it.
TEST(PositionalArgsTest, ValueCountAloneDecidesTheDeviceAfterTrimming) {
  const ValueCase cases[] = {
      {{"com.example.app"}, std::nullopt, "com.example.app"},
      {{"U-1", "com.example.app"}, "U-1", "com.example.app"},
      // A blank value is dropped, so the bundle id alone remains.
      {{"  ", "com.example.app"}, std::nullopt, "com.example.app"},
      {{"", "U-1", "\t", "com.example.app"}, "U-1", "com.example.app"},
      // Unicode white space (no-break space, ideographic space, line separator) is trimmed too;
      // inner white space stays.
      {{"\xC2\xA0" "U-1\n", "\xE3\x80\x80" "my app.app" "\xE2\x80\xA8"}, "U-1", "my app.app"},
      // The first value is never examined for its shape.
      {{"42", "com.example.app"}, "42", "com.example.app"},
  };
  for (const auto& c : cases) {
    auto split = parse_optional_udid_value_args("launch", c.values, "BUNDLE_ID");
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->first, c.device);
    EXPECT_EQ(split->second, c.value);
  }
}

// Two blank values count as none and get the "requires" message. {"a", " ", "b", "c"} still has
// three after the blank is dropped, one more than device plus value, so it gets the "accepts
// either" message.
TEST(PositionalArgsTest, WrongValueCountsNameTheCommandAndTheValue) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "open-url requires URL."},
      {{" ", "\xE2\x80\x83"}, "open-url requires URL."},
      {{"a", "b", "c"}, "open-url accepts either URL or UDID URL."},
      {{"a", " ", "b", "c"}, "open-url accepts either URL or UDID URL."},
  };
  for (const auto& [values, message] : cases) {
    auto split = parse_optional_udid_value_args("open-url", values, "URL");
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message(), message);
  }
}

// With a count of 2, two values are both numbers and three are a device and two numbers. A leading
// plus, an exponent and a bare fraction all parse: "+2e1" is 20 and ".5" is 0.5.
TEST(PositionalArgsTest, NumbersAfterAnOptionalDevice) {
  const struct Case {
    std::vector<std::string> values;
    std::optional<std::string> device;
    std::vector<double> numbers;
  } cases[] = {
      {{"100", "200"}, std::nullopt, {100, 200}},
      // Three values: the first is the device, even when it is a number itself.
      {{"7", " 1.5 ", "+2e1"}, "7", {1.5, 20}},
      {{"U-1", "", "-0.5", ".5"}, "U-1", {-0.5, 0.5}},
  };
  for (const auto& c : cases) {
    auto split = parse_optional_udid_f64_args("touch", c.values, 2);
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->first, c.device);
    EXPECT_EQ(split->second, c.numbers);
  }
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"1", "2", "3", "4"}, "touch accepts either 2 numeric values or UDID plus 2 numeric values."},
      {{"1"}, "touch accepts either 2 numeric values or UDID plus 2 numeric values."},
      // The count is checked before the numbers.
      {{"x", "y", "z", "w"}, "touch accepts either 2 numeric values or UDID plus 2 numeric values."},
      {{"1", "inf"}, "touch expected a finite number, got \"inf\"."},
      {{"U", "NaN", "x"}, "touch expected a finite number, got \"NaN\"."},
      {{"1e999", "1"}, "touch expected a finite number, got \"1e999\"."},
      {{"1", "a\"b\\c\td\x01\xE2\x80\x8B\xC3\xA9"},
       "touch expected a finite number, got \"a\\\"b\\\\c\\td\\u{1}\\u{200b}\xC3\xA9\"."},
  };
  for (const auto& [values, message] : refusals) {
    auto split = parse_optional_udid_f64_args("touch", values, 2);
    ASSERT_FALSE(split) << values.size();
    EXPECT_EQ(split.error().message(), message);
  }
  // Three values fit neither 4 numbers nor a device plus 4, and the message takes its count from
  // the argument.
  auto swipe = parse_optional_udid_f64_args("swipe", {"1", "2", "3"}, 4);
  ASSERT_FALSE(swipe);
  EXPECT_EQ(swipe.error().message(), "swipe accepts either 4 numeric values or UDID plus 4 numeric values.");
}

// The count picks the meaning: none leaves all unset, one is a device, two are a centre, three are
// both. Hence {"12"} is a device while {"12", " 30 "} is the point 12, 30.
TEST(PositionalArgsTest, AnOptionalDeviceAndAnOptionalCentre) {
  const struct Case {
    std::vector<std::string> values;
    std::optional<std::string> device;
    std::optional<double> x, y;
  } cases[] = {
      {{}, std::nullopt, {}, {}},
      // One value is the device, even when it is a number.
      {{"12"}, "12", {}, {}},
      {{"12", " 30 "}, std::nullopt, 12, 30},
      {{"U-1", "0.5", "0.25"}, "U-1", 0.5, 0.25},
  };
  for (const auto& c : cases) {
    auto split = parse_optional_udid_point_args("pinch", c.values);
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->udid, c.device);
    EXPECT_EQ(split->center_x, c.x);
    EXPECT_EQ(split->center_y, c.y);
  }
  // Two values are a centre, so "x" is reported as a bad number and not taken for a device.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"U", "1", "2", "3"}, "rotate-gesture accepts [UDID] or [UDID] CENTER_X CENTER_Y."},
      {{"x", "y"}, "rotate-gesture expected a finite number, got \"x\"."},
      {{"U", "1", "inf"}, "rotate-gesture expected a finite number, got \"inf\"."},
  };
  for (const auto& [values, message] : refusals) {
    auto split = parse_optional_udid_point_args("rotate-gesture", values);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().message(), message);
  }
}

// Missing text is no error at this stage: no values at all give an empty pair, with or without
// another input source.
TEST(TextArgs, SplitsDeviceAndText) {
  using Split = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    std::vector<std::string> values;
    // True when the text comes from --stdin or --file. A single value is then the device instead
    // of the text.
    bool from_input;
    Split expected;
  };
  const Case cases[] = {
      {{}, false, {}},
      {{" hello world "}, false, {std::nullopt, "hello world"}},
      {{"U", "", "text"}, false, {"U", "text"}},
      {{"U"}, true, {"U", std::nullopt}},
      {{"\u3000", " "}, true, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_optional_udid_text_args("pasteboard set", c.values, c.from_input);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expected);
  }
  EXPECT_EQ(parse_optional_udid_text_args("pasteboard set", {"a", "b", "c"}, false).error().message(),
            "pasteboard set accepts either TEXT or UDID TEXT. Quote multi-word text.");
  // The same two values would be device and text without the flag; with it, there is no place for
  // a second one.
  EXPECT_EQ(parse_optional_udid_text_args("pasteboard set", {"a", "b"}, true).error().message(),
            "pasteboard set accepts at most one positional UDID with --stdin or --file.");
}

}  // namespace
}  // namespace kelmora::commands
