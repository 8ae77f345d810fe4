/*
 * Takes a raw HTTP answer apart in steps that build on each other: the bytes are cut at the first
 * blank line, then the status, header values and payload are read from that head and body. Each
 * header lookup walks the head anew through one shared visitor, so no state is kept between calls.
 * Header values are views into the head passed in, which must outlive them. Input that does not
 * read gives none or 0, or an error in the case of a chunked body.
 */
#include "devtools/http_response.hpp"

#include <vector>

#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

//! The head cut after each LF, the LF and a CR before it removed; an empty last piece is no line.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    // A CR is dropped only in front of an LF, so a CR at the very end of the head stays part of
    // the last line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  return lines;
}

//! The words of `line` between runs of Unicode white space (`line` is UTF-8).
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0, at = 0;
  bool in_word = false;
  while (at < line.size()) {
    const auto unit = text::decode_utf8(line, at);
    // An ill-formed sequence counts as part of a word, not as a gap.
    const bool space = unit.valid && text::is_unicode_space(unit.code_point);
    if (space && in_word) out.push_back(line.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
    at += unit.length;
  }
  if (in_word) out.push_back(line.substr(start));
  return out;
}

//! The values of the header lines named `name`, in order.
template <class F>
void for_each_header(std::string_view head, std::string_view name, F&& visit) {
  for (auto line : head_lines(head)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::equals_ignoring_ascii_case(text::trim_unicode(line.substr(0, colon)), name)) continue;
    // A true result ends the walk: header_value takes the first match, while content_length goes
    // on past values that do not parse.
    if (visit(text::trim_unicode(line.substr(colon + 1)))) return;
  }
}

//! "+"? then hexadecimal digits within 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // The top four bits must be clear before the shift, or they would be lost: sixteen F digits
    // still fit, one more digit is refused, and leading zeros cost nothing.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

// Each round reads a size line, drops what follows a semicolon and copies that many bytes: "4;a=b"
// CR LF "Wiki" CR LF "0" CR LF gives "Wiki". The zero chunk ends the work at once, so trailer
// lines after it are not looked at.
error::Result<std::string> decode_chunked(std::string_view rest) {
  std::string out;
  for (;;) {
    const auto crlf = rest.find("\r\n");
    if (crlf == std::string_view::npos) return error::Error("Metro returned malformed chunked HTTP.");
    const std::string_view size_line = rest.substr(0, crlf);
    if (!text::is_valid_utf8(size_line)) return error::Error("Metro returned non-UTF-8 chunk metadata.");
    const auto size = parse_hex(text::trim_unicode(size_line.substr(0, size_line.find(';'))));
    if (!size) return error::Error("Metro returned invalid chunk size.");
    if (*size == 0) return out;
    rest.remove_prefix(crlf + 2);
    // Subtracting after the first test avoids the wrap that size + 2 could have for a huge
    // announced size; past this check the sum below fits.
    if (rest.size() < *size || rest.size() - *size < 2 || rest.substr(*size, 2) != "\r\n")
      return error::Error("Metro returned truncated chunked HTTP.");
    out.append(rest.substr(0, *size));
    rest.remove_prefix(*size + 2);
  }
}

bool lists_chunked(std::string_view codings) {
  while (true) {
    const auto comma = codings.find(',');
    if (text::equals_ignoring_ascii_case(text::trim_unicode(codings.substr(0, comma)), "chunked")) return true;
    if (comma == std::string_view::npos) return false;
    codings.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<SplitHttpResponse> split_http_response(std::string_view bytes) {
  const auto blank = bytes.find(kBlankLine);
  if (blank == std::string_view::npos) return std::nullopt;
  return SplitHttpResponse{text::utf8_lossy(bytes.substr(0, blank)), bytes.substr(blank + kBlankLine.size())};
}

std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_header(head, name, [&](std::string_view value) {
    found = value;
    return true;
  });
  return found;
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  std::optional<std::uint64_t> found;
  for_each_header(head, "content-length", [&](std::string_view value) {
    const auto number = text::parse_decimal<std::uint64_t>(value);
    if (number.ok()) found = number.value;
    return number.ok();
  });
  return found;
}

std::uint16_t http_status_code(std::string_view head) {
  const auto lines = head_lines(head);
  if (lines.empty()) return 0;
  const auto parts = words(lines.front());
  if (parts.size() < 2) return 0;
  const auto code = text::parse_decimal<std::uint16_t>(parts[1]);
  return code.ok() ? code.value : 0;
}

error::Result<std::string> decoded_http_body(std::string_view head, std::string_view body) {
  // Chunked coding wins over Content-Length. A length greater than the body is no error here: the
  // bytes at hand are returned as they are.
  if (const auto codings = header_value(head, "transfer-encoding"); codings && lists_chunked(*codings))
    return decode_chunked(body);
  if (const auto length = content_length(head); length && *length < body.size()) body = body.substr(0, *length);
  return std::string(body);
}

}  // namespace kelmora::devtools
