#include "native/c_text.hpp"

#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {

error::AppResult<std::string> c_string(std::string_view text) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return error::AppError::bad_request("nul byte found in provided data at position: " + std::to_string(nul));
  return std::string(text);
}

error::AppResult<std::optional<std::string>> optional_c_string(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  auto copy = c_string(*text);
  if (!copy.ok()) return std::move(copy).error();
  return std::optional<std::string>(std::move(*copy));
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t length = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) length = 1;
    else if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence becomes one replacement character.
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      const unsigned char b = s[i + k];
      const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
      if (b < low || b > high) break;
    }
    if (k == length) {
      out.append(text.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

error::AppResult<std::string> string_from_raw(char* text, char* error_text) {
  if (text != nullptr) {
    std::string copy = utf8_lossy(text);
    zrp_native_free_string(text);
    return copy;
  }
  return take_error_or_unknown(error_text);
}

}  // namespace kelmora::native::bridge
