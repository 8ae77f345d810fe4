/*
 * Walks byte strings that may not be UTF-8 one unit at a time, to check, describe, repair, quote
 * or split them, and encodes single code points. The walking loops take each unit from decode_utf8
 * and advance by its length, which is at least 1 even for ill-formed bytes, so they end on any
 * input. Quoting goes through append_debug_escaped, which writes unescaped characters with
 * append_utf8. The functions share no state.
 */
#include "text/utf8.hpp"

#include <charconv>
#include <cstdint>

namespace kelmora::text {

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit unit = decode_utf8(text, i);
    if (!unit.valid) return false;
    i += unit.length;
  }
  return true;
}

std::optional<std::string> utf8_error_description(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit unit = decode_utf8(text, i);
    if (unit.valid) {
      i += unit.length;
      continue;
    }
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // A sequence is incomplete only if its lead byte could start one and the good bytes run to the
    // end of the text: E2 82 at the end has length 2 and is incomplete, while C3 followed by 'a'
    // is invalid with length 1.
    if (lead >= 0xC2 && lead <= 0xF4 && i + unit.length == text.size())
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(unit.length) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Unit unit = decode_utf8(bytes, i);
    if (unit.valid) out.append(bytes.substr(i, unit.length));
    else out += "\xEF\xBF\xBD";
    i += unit.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For example, U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool is_combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_unprintable(char32_t c) {
  // Surrogates are included because append_utf8 would turn them into ill-formed bytes.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

void append_debug_escaped(std::string& out, char32_t c, char32_t quote, bool escape_combining) {
  switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    default: break;
  }
  if (c == quote) {
    out += '\\';
    append_utf8(out, c);
  } else if (is_unprintable(c) || (escape_combining && is_combining(c))) {
    // A 32-bit value has at most 8 hex digits, so the conversion always fits.
    char digits[8];
    char* end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(c), 16).ptr;
    out += "\\u{";
    out.append(digits, static_cast<std::size_t>(end - digits));
    out += '}';
  } else {
    append_utf8(out, c);
  }
}

std::string debug_string_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Unit unit = decode_utf8(text, at);
    at += unit.length;
    append_debug_escaped(out, unit.valid ? unit.code_point : U'\uFFFD', U'"');
  }
  return out + '"';
}

// The fields are views into `text`, so its bytes must outlive them. `start` is npos between
// fields; for "a  b" the second space therefore adds no empty field.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0, start = std::string_view::npos;
  while (at < text.size()) {
    const auto unit = decode_utf8(text, at);
    // Ill-formed bytes count as field content, not as separators.
    const bool space = unit.valid && is_unicode_space(unit.code_point);
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += unit.length;
  }
  // A field that reaches the end has no space after it to close it.
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

}  // namespace kelmora::text
