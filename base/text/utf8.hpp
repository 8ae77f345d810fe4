#pragma once
// UTF-8 text from bytes that may not be UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelmora::text {

//! Whether the bytes are well-formed UTF-8 (no over-long forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

//! The bytes with every ill-formed subsequence replaced by U+FFFD: a lead byte and the
//! continuation bytes that can still belong to it form one subsequence, any other byte one of
//! its own (the Unicode recommended practice).
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char second_min = 0x80, second_max = 0xBF;
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;
      if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;
      if (lead == 0xF4) second_max = 0x8F;
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      unsigned char c = at(i + good);
      unsigned char lo = good == 1 ? second_min : 0x80, hi = good == 1 ? second_max : 0xBF;
      if (c < lo || c > hi) break;
      ++good;
    }
    if (good == length) out.append(bytes.substr(i, length));
    else out += "\xEF\xBF\xBD";
    i += good;
  }
  return out;
}

}  // namespace kelmora::text
