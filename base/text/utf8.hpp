#pragma once
// UTF-8: the one decoder, validity, lossy conversion of bytes that may not be UTF-8, encoding,
// and trimming of Unicode white space.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::text {

//! One decoded unit of a byte text.
struct Utf8Unit {
  char32_t code_point = 0;  //!< 0 when the unit is not well-formed
  std::size_t length = 1;   //!< bytes: the whole sequence, or the maximal ill-formed subsequence (at least 1)
  bool valid = false;
};

//! The unit that starts at `text[at]` (`at` < size). A well-formed sequence has no over-long
//! form, no surrogate and no code point past U+10FFFF. An ill-formed one is the lead byte plus
//! the continuation bytes that can still belong to it, or a single other byte (the Unicode
//! recommended practice for replacement).
constexpr Utf8Unit decode_utf8(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  unsigned char second_min = 0x80, second_max = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t good = 1;
  while (good < length && at + good < text.size()) {
    const unsigned char c = byte(at + good);
    const unsigned char lo = good == 1 ? second_min : 0x80, hi = good == 1 ? second_max : 0xBF;
    if (c < lo || c > hi) break;
    cp = (cp << 6) | (c & 0x3F);
    ++good;
  }
  if (good != length) return {0, good, false};
  return {cp, length, true};
}

//! Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

//! Why the bytes are not well-formed UTF-8, for messages: "invalid utf-8 sequence of {n} bytes
//! from index {i}" for the first ill-formed subsequence, or "incomplete utf-8 byte sequence from
//! index {i}" when the bytes end inside a sequence; none for well-formed bytes.
std::optional<std::string> utf8_error_description(std::string_view text);

//! The bytes with every ill-formed subsequence (as `decode_utf8` delimits it) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

//! Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

//! Appends `c` as a debug literal between `quote`s shows it: the quote and the backslash behind a
//! backslash, "\t", "\r", "\n" and "\0", and "\u{hex}" for any other control or unprintable
//! character (and, with `escape_combining`, for a combining mark, which would join the quote).
void append_debug_escaped(std::string& out, char32_t c, char32_t quote, bool escape_combining = false);

//! `text` between double quotes, every character as `append_debug_escaped` writes it (an
//! ill-formed byte as U+FFFD).
std::string debug_string_literal(std::string_view text);

//! Characters with the Unicode White_Space property.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

//! The maximal runs of `text` that hold no Unicode white space, in order.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

//! Removes leading and trailing Unicode white space from UTF-8 text (bytes that are not
//! well-formed UTF-8 are kept, and end the trimming at their side).
constexpr std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const Utf8Unit unit = decode_utf8(s, 0);
    if (!unit.valid || !is_unicode_space(unit.code_point)) break;
    s.remove_prefix(unit.length);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Utf8Unit unit = decode_utf8(s, start);
    if (!unit.valid || unit.length != s.size() - start || !is_unicode_space(unit.code_point)) break;
    s.remove_suffix(unit.length);
  }
  return s;
}

}  // namespace kelmora::text
