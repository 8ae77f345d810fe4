/*
 * Rescans a short stretch of JSON text from a given offset and turns the first fault it meets into
 * a message with line and column. The caller's `Expect` picks the grammar rule to start with, and
 * the rules call one another downwards: member, key, colon, value, then literal, number or string.
 * They share one cursor, which only moves forward, and one recorded message; a false return passes
 * straight up so that nothing overwrites it. No message at the end means that the tokens looked at
 * were well-formed.
 */
#include "json/syntax_diagnosis.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "env/settings.hpp"
#include "json/number_text.hpp"
#include "text/utf8.hpp"

namespace kelmora::json {

std::string located(std::string_view what, Position at) {
  return fmt::format("{} at line {} column {}", what, at.line, at.column);
}

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A byte that is no hex digit gives -1, which `hex4` needs to tell a bad digit from the digit 0.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the text with the grammar of a strict reader. Each step returns false once it has
// recorded a fault; `error` reports at the current offset, `peek_error` includes the byte
// under the cursor.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t offset, TextPositions& positions)
      : s_(text), i_(offset), positions_(positions) {}

  // The rule's return value is ignored, since a fault is already in `error_`. That string is moved
  // out, so a scanner serves one run.
  std::optional<std::string> run(Expect expect) {
    switch (expect) {
      case Expect::Value: value(); break;
      case Expect::FirstKeyOrEnd: first_key_or_end(); break;
      case Expect::Colon: colon_then_value(); break;
      case Expect::ObjectCommaOrEnd: object_comma_or_end(); break;
      case Expect::FirstValueOrEnd: first_value_or_end(); break;
      case Expect::ArrayCommaOrEnd: array_comma_or_end(); break;
      case Expect::End:
        whitespace();
        if (peek() >= 0) peek_error(kTrailingCharacters);
        break;
    }
    return std::move(error_);
  }

 private:
  // The cast keeps bytes from 0x80 up positive, so that -1 can only mean the end of the text: a
  // byte 0xFF comes back as 255.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

  // Places the fault after the bytes consumed so far. The false result lets a rule end with
  // `return error(...)`.
  bool error(std::string_view what) {
    error_ = located(what, positions_.at(i_));
    return false;
  }
  // For a byte that was only peeked at. In `[1 2` with the cursor on the `2` at offset 3 the
  // column is 4, the same as if the byte had been consumed.
  bool peek_error(std::string_view what) {
    error_ = located(what, positions_.including(i_));
    return false;
  }

  void whitespace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool first_key_or_end() {
    whitespace();
    int c = peek();
    if (c < 0) return peek_error(kEofObject);
    // The closing brace is accepted but not consumed, since nothing after it is examined.
    if (c == '}') return true;
    if (c == '"') return key_then_value();
    return peek_error(kKeyMustBeString);
  }

  bool object_comma_or_end() {
    whitespace();
    int c = peek();
    if (c < 0) return peek_error(kEofObject);
    if (c == '}') return true;
    if (c != ',') return peek_error(kExpectedObjectCommaOrEnd);
    ++i_;
    whitespace();
    c = peek();
    if (c == '"') return key_then_value();
    if (c == '}') return peek_error(kTrailingComma);
    // After a comma the end of the text is a missing value, not an unfinished object: `{"a":1`
    // ends in kEofObject, `{"a":1,` in kEofValue.
    if (c < 0) return peek_error(kEofValue);
    return peek_error(kKeyMustBeString);
  }

  bool key_then_value() {
    // Steps over the opening quote, which the callers have only peeked at, because `string_body`
    // starts after it.
    ++i_;
    return string_body() && colon_then_value();
  }

  bool colon_then_value() {
    whitespace();
    int c = peek();
    if (c < 0) return peek_error(kEofObject);
    if (c != ':') return peek_error(kExpectedColon);
    ++i_;
    return value();
  }

  bool first_value_or_end() {
    whitespace();
    int c = peek();
    if (c < 0) return peek_error(kEofList);
    if (c == ']') return true;
    return value();
  }

  bool array_comma_or_end() {
    whitespace();
    int c = peek();
    if (c < 0) return peek_error(kEofList);
    if (c == ']') return true;
    if (c != ',') return peek_error(kExpectedListCommaOrEnd);
    ++i_;
    whitespace();
    c = peek();
    // Tested before `value()`, which would report the bracket as `expected value`.
    if (c == ']') return peek_error(kTrailingComma);
    if (c < 0) return peek_error(kEofValue);
    return value();
  }

  // A value's first token; an opening bracket is well-formed by itself.
  bool value() {
    whitespace();
    int c = peek();
    switch (c) {
      case -1: return peek_error(kEofValue);
      case 'n': ++i_; return ident("ull");
      case 't': ++i_; return ident("rue");
      case 'f': ++i_; return ident("alse");
      // The sign is consumed here because `number` expects the cursor on the first digit.
      case '-': ++i_; return number();
      case '"': ++i_; return string_body();
      case '[':
      case '{': return true;
      default:
        if (is_digit(c)) return number();
        return peek_error(kExpectedValue);
    }
  }

  // `rest` is the literal without its first letter. The byte that does not fit is consumed, so it
  // counts in the column: `nuxl` fails at column 3.
  bool ident(std::string_view rest) {
    for (char expected : rest) {
      int c = next();
      if (c < 0) return error(kEofValue);
      if (c != static_cast<unsigned char>(expected)) return error(kExpectedIdent);
    }
    return true;
  }

  // After an optional minus sign.
  bool number() {
    std::size_t start = i_;
    bool nonzero = false;
    int c = next();
    if (c < 0) return error(kEofValue);
    if (c == '0') {
      // A leading zero must stand alone; for `01` the fault is at column 2, on the `1`.
      if (is_digit(peek())) return peek_error(kInvalidNumber);
    } else if (is_digit(c)) {
      nonzero = true;
      while (is_digit(peek())) ++i_;
    } else {
      return error(kInvalidNumber);
    }
    if (peek() == '.') {
      ++i_;
      // At least one digit must follow the point: `1.` at the end of the text is an unfinished
      // value, `1.x` an invalid number.
      if (!is_digit(peek())) return peek_error(peek() < 0 ? kEofValue : kInvalidNumber);
      while (is_digit(peek())) nonzero |= next() != '0';
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      bool positive = true;
      if (peek() == '+' || peek() == '-') positive = next() == '+';
      c = next();
      if (c < 0) return error(kEofValue);
      if (!is_digit(c)) return error(kInvalidNumber);
      std::int64_t exponent = c - '0';
      while (is_digit(peek())) {
        // This cannot overflow: the exponent is at most 2147483647 before each step, so the result
        // stays near 2.1e10, well inside 64 bits.
        exponent = exponent * 10 + (next() - '0');
        if (exponent > std::numeric_limits<std::int32_t>::max()) {
          // Only a nonzero number with a huge positive exponent is reported as too large.
          // `0e9999999999` is zero and `1e-9999999999` shrinks towards zero, so their remaining
          // digits are skipped and they pass.
          if (nonzero && positive) return error(kNumberOutOfRange);
          while (is_digit(peek())) ++i_;
          return true;
        }
      }
    }
    // Integers beyond 64 bits are read as floats, so any number can be out of range.
    if (!is_finite_number(s_.substr(start, i_ - start))) return error(kNumberOutOfRange);
    return true;
  }

  // After the opening quote. Escapes and control characters are checked as they come; the
  // UTF-8 of the text is checked once the closing quote is reached.
  bool string_body() {
    // Bad UTF-8 is remembered instead of reported at once, so a later bad escape, control
    // character or missing quote in the same string is named first.
    bool valid_utf8 = true;
    std::size_t segment = i_;
    for (;;) {
      while (i_ < s_.size()) {
        unsigned char c = s_[i_];
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) return error(kEofString);
      unsigned char c = s_[i_];
      if (c == '"') {
        // Only the run since the last escape is checked here; earlier runs were checked at their
        // backslash.
        valid_utf8 = valid_utf8 && text::is_valid_utf8(s_.substr(segment, i_ - segment));
        ++i_;
        return valid_utf8 ? true : error(kInvalidCodePoint);
      }
      if (c == '\\') {
        valid_utf8 = valid_utf8 && text::is_valid_utf8(s_.substr(segment, i_ - segment));
        ++i_;
        if (!escape()) return false;
        segment = i_;
        continue;
      }
      // Consumed first so that the position includes it; a raw newline thus puts the fault at
      // column 0 of the next line.
      ++i_;
      return error(kControlCharacter);
    }
  }

  bool escape() {
    int c = next();
    switch (c) {
      case -1: return error(kEofString);
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': return unicode_escape();
      default: return error(kInvalidEscape);
    }
  }

  // Four hex digits after "\u".
  std::optional<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      error(kEofString);
      return std::nullopt;
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int v = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      ok = ok && v >= 0;
      n = (n << 4) | static_cast<std::uint32_t>(v < 0 ? 0 : v);
    }
    i_ += 4;
    if (!ok) {
      error(kInvalidEscape);
      return std::nullopt;
    }
    return n;
  }

  bool unicode_escape() {
    auto n = hex4();
    if (!n) return false;
    // DC00 to DFFF is the second half of a surrogate pair and cannot come first.
    if (*n >= 0xDC00 && *n <= 0xDFFF) return error(kLoneSurrogate);
    if (*n < 0xD800 || *n > 0xDBFF) return true;
    for (char expected : {'\\', 'u'}) {
      int c = peek();
      if (c < 0) return error(kEofString);
      ++i_;
      if (c != expected) return error(kEndOfHexEscape);
    }
    auto low = hex4();
    if (!low) return false;
    if (*low < 0xDC00 || *low > 0xDFFF) return error(kLoneSurrogate);
    return true;
  }

  std::string_view s_;
  std::size_t i_;
  // Borrowed, so it must outlive the scanner. It works forward through the text and starts over
  // when asked for an earlier offset.
  TextPositions& positions_;
  std::optional<std::string> error_;
};

}  // namespace

// `positions` must have been made for the same `text`, because the scanner's offsets are looked up
// in it.
std::optional<std::string> diagnose_syntax_error(std::string_view text, std::size_t offset, Expect expect,
                                                 TextPositions& positions) {
  return Scanner(text, offset, positions).run(expect);
}

}  // namespace kelmora::json
