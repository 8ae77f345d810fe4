#pragma once
// Reading a decimal integer the way the system's number reader does, with its failure texts:
// an optional sign ("+" for every type, "-" only for signed ones), then digits only. A lone
// sign, any other byte and white space are invalid digits; nothing at all is an empty string.
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace kelmora::text {

enum class IntegerTextError { Empty, InvalidDigit, TooLarge, TooSmall };

//! "cannot parse integer from empty string", "invalid digit found in string",
//! "number too large to fit in target type", "number too small to fit in target type".
constexpr std::string_view integer_text_error_message(IntegerTextError error) {
  switch (error) {
    case IntegerTextError::Empty: return "cannot parse integer from empty string";
    case IntegerTextError::InvalidDigit: return "invalid digit found in string";
    case IntegerTextError::TooLarge: return "number too large to fit in target type";
    case IntegerTextError::TooSmall: return "number too small to fit in target type";
  }
  return {};
}

//! A read integer, or why there is none.
template <std::integral I>
struct IntegerText {
  I value{};
  std::optional<IntegerTextError> error;
  bool ok() const { return !error; }
};

//! `text` as an integer of type `I`; leading zeros are allowed.
template <std::integral I>
constexpr IntegerText<I> parse_decimal(std::string_view text) {
  using Out = IntegerText<I>;
  if (text.empty()) return Out{{}, IntegerTextError::Empty};
  bool negative = false;
  if (text.front() == '+' || (std::is_signed_v<I> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return Out{{}, IntegerTextError::InvalidDigit};
  }
  using Wide = std::conditional_t<std::is_signed_v<I>, std::int64_t, std::uint64_t>;
  constexpr Wide max = std::numeric_limits<I>::max();
  [[maybe_unused]] constexpr Wide min = std::numeric_limits<I>::min();
  Wide value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Out{{}, IntegerTextError::InvalidDigit};
    const Wide digit = c - '0';
    if constexpr (std::is_signed_v<I>) {
      if (negative) {
        if (value < (min + digit) / 10) return Out{{}, IntegerTextError::TooSmall};
        value = value * 10 - digit;
        continue;
      }
    }
    {
      if (value > (max - digit) / 10) return Out{{}, IntegerTextError::TooLarge};
      value = value * 10 + digit;
    }
  }
  return Out{static_cast<I>(value), std::nullopt};
}

}  // namespace kelmora::text
