/*
 * Finds where a number token ends, tests whether it fits a double, and writes doubles as plain
 * decimal text. The functions share no state. The parser relies on number_end for the exact end,
 * because its tokenizer has by then read past the number.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <system_error>

namespace kelmora::json {

namespace {
bool digit_at(std::string_view text, std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; }
}  // namespace

std::size_t number_end(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero is the whole integer part: "01" ends after the "0", which lets the parser see
  // the stray digit and reject it.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    while (digit_at(text, i)) ++i;
  }
  if (i < text.size() && text[i] == '.' && digit_at(text, i + 1)) {
    ++i;
    while (digit_at(text, i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // Looks ahead with j so that an exponent without digits is not taken: "1e+" ends after the
    // "1".
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (digit_at(text, j)) {
      i = j;
      while (digit_at(text, i)) ++i;
    }
  }
  return i;
}

bool is_finite_number(std::string_view token) {
  // strtod tells overflow (infinity) from underflow (zero) where from_chars reports both alike;
  // the "C" locale keeps "." as the decimal point whatever the process locale is.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminating null, which a string_view does not promise.
  std::string copy(token);
  double value = ::strtod_l(copy.c_str(), nullptr, c_locale);
  return std::isfinite(value);
}

std::string float_text(double value) {
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  // Shortest round-trip digits in scientific form, then laid out in plain decimal notation.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  // Taking the sign from the text, not by comparing with zero, keeps it for -0.0.
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // from_chars accepts "-" but not "+", so a plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // value = 0.d1d2d3... * 10^(exponent + 1)
  int point = exponent + 1;
  // 0.00015 is "1.5e-04": digits "15", point -3, so three zeros go before the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1e+20 has one digit and point 21, so twenty zeros follow.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace kelmora::json
