#pragma once
// Reading tool output: lossy UTF-8 lines and words separated by Unicode white space.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::performance {

//! `bytes` decoded as UTF-8 (invalid sequences become U+FFFD) and split at line feeds; a
//! carriage return before a line feed is dropped and a last line without one counts.
std::vector<std::string> output_lines(std::string_view bytes);

//! The maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> words(std::string_view text);

//! `text` without double-quote characters at either end.
std::string_view trim_quotes(std::string_view text);

//! A decimal floating-point number (optional sign, digits, a point, an exponent; also "inf"
//! and "nan") that spans the whole text.
std::optional<double> parse_float(std::string_view text);

}  // namespace kelmora::performance
