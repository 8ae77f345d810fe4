#pragma once
// Reading the raw bytes of an HTTP/1.x response that a loopback endpoint sent: the head and the
// body, header values, the status code, the announced length and the payload with chunked
// transfer coding removed. Plain functions; they never throw on malformed input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace kelmora::devtools {

//! A response cut at its first CR LF CR LF.
struct SplitHttpResponse {
  std::string head;       //!< the bytes before it as UTF-8 (ill-formed sequences as U+FFFD)
  std::string_view body;  //!< the bytes after it: a view into the bytes that were split
};

//! None when `bytes` hold no CR LF CR LF.
std::optional<SplitHttpResponse> split_http_response(std::string_view bytes);

//! The value of the first header line (status line included, lines without a colon passed
//! over) whose name, trimmed, matches `name` without regard to ASCII case; trimmed of Unicode
//! white space. A view into `head`.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name);

//! The first Content-Length line whose trimmed value is "+"? and decimal digits within 64 bits.
std::optional<std::uint64_t> content_length(std::string_view head);

//! The status line's second word as an unsigned 16-bit decimal ("+" allowed); 0 when there is
//! no such word or it does not read.
std::uint16_t http_status_code(std::string_view head);

//! The payload: chunked coding removed when Transfer-Encoding lists "chunked", else the body
//! cut to a smaller Content-Length. A faulty chunked body fails with one of the "Metro returned …"
//! texts as the message.
error::Result<std::string> decoded_http_body(std::string_view head, std::string_view body);

}  // namespace kelmora::devtools
