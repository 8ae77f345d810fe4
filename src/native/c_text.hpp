#pragma once
// Texts across the C interface, seen from the service: arguments copied into NUL-terminated
// texts (refused when they hold a NUL byte) and native texts taken over and released.
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace kelmora::native::bridge {

//! A NUL-terminated copy (`c_str()`), or `BadRequest` "nul byte found in provided data at
//! position: N" with the byte offset of the first NUL.
error::AppResult<std::string> c_string(std::string_view text);

//! None for none; else as `c_string`.
error::AppResult<std::optional<std::string>> optional_c_string(const std::optional<std::string>& text);

//! A non-null native text: copied (as `text::utf8_lossy`) and released with zrp_native_free_string;
//! the error text is not looked at. A null one: `take_error` of `error_text`, or `Native`
//! "Unknown native error.".
error::AppResult<std::string> string_from_raw(char* text, char* error_text);

//! The pointer to pass for an optional argument: null when absent.
inline const char* c_pointer(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace kelmora::native::bridge
