/*
 * Guards both crossings of the C boundary: outgoing texts are checked for NUL, where a C reader
 * would stop early, and an incoming text pointer and error pointer become one AppResult.
 */
#include "native/c_text.hpp"

#include "native/take_error.hpp"
#include "text/utf8.hpp"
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

error::AppResult<std::string> string_from_raw(char* text, char* error_text) {
  if (text != nullptr) {
    // The copy comes before the release: once zrp_native_free_string has run, `text` must not be
    // read.
    std::string copy = text::utf8_lossy(text);
    zrp_native_free_string(text);
    return copy;
  }
  return take_error_or_unknown(error_text);
}

}  // namespace kelmora::native::bridge
