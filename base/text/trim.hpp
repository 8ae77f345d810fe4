#pragma once
// White-space trimming and ASCII case folding of settings, header words and client texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelmora::text {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

//! Characters with the Unicode White_Space property.
constexpr bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace detail {
// The code point of the well-formed UTF-8 sequence s[at, at + length), or U+FFFF when it is not
// one (a continuation byte out of place, or an over-long form such as C0 A0 for a space).
constexpr std::uint32_t utf8_code_point(std::string_view s, std::size_t at, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (length == 1) return byte(at) < 0x80 ? byte(at) : 0xFFFF;
  std::uint32_t c = byte(at) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0xFFFF;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  return c < shortest[length] ? 0xFFFF : c;
}
}  // namespace detail

//! Removes leading and trailing Unicode white space from UTF-8 text (bytes that are not
//! well-formed UTF-8 are kept).
constexpr std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto first = static_cast<unsigned char>(s.front());
    std::size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
    if (length == 0 || length > s.size() || !is_unicode_space(detail::utf8_code_point(s, 0, length))) break;
    s.remove_prefix(length);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t length = s.size() - start;
    auto first = static_cast<unsigned char>(s[start]);
    std::size_t expected = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 0;
    if (expected != length || !is_unicode_space(detail::utf8_code_point(s, start, length))) break;
    s.remove_suffix(length);
  }
  return s;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace kelmora::text
