/*
 * Turns raw tool output into lines, words and numbers; malformed numbers come back as none instead
 * of an error.
 */
#include "performance/text.hpp"

#include <charconv>

#include "text/utf8.hpp"

namespace kelmora::performance {

std::vector<std::string> output_lines(std::string_view bytes) {
  const std::string decoded = text::utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Only a carriage return that belongs to a line end goes: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string_view> words(std::string_view line) { return text::split_unicode_white_space(line); }

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::optional<double> parse_float(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed here. "+1.5" gives 1.5, while
  // "+-1.5" is turned down before the minus could be accepted.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12%"; a value out of range sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kelmora::performance
