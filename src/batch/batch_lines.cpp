/*
 * Turns batch script text into pieces a step can use. read_batch_steps gathers raw lines from one
 * source, tokenize_step cuts a line into words, parse_step_options sorts those words into named
 * values and flags, and the value readers turn single strings into booleans, numbers or durations.
 * Nothing is kept between calls. Bad input comes back as a bad-request AppError, or as an empty
 * optional from the plain value readers.
 */
#include "batch/batch_lines.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/suggestion.hpp"
#include "text/utf8.hpp"

namespace kelmora::batch {
namespace {

using error::AppError;

bool starts_with_dashes(std::string_view word) { return word.size() >= 2 && word.starts_with("--"); }

error::AppResult<std::string> checked_utf8(std::string text) {
  if (auto why = text::utf8_error_description(text)) return AppError::bad_request(fmt::format("stream did not contain valid UTF-8: {}", *why));
  return text;
}

error::AppResult<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, because the formatting calls below may overwrite errno.
    const int code = errno;
    return AppError::bad_request(fmt::format("{}: {}", path.string(), std::generic_category().message(code)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return AppError::bad_request(fmt::format("{}: read failed", path.string()));
  return checked_utf8(std::move(text));
}

//! `value` rounded half away from zero and saturated into u64; `value` is finite and >= 0.
std::uint64_t saturating_round(double value) {
  const double rounded = std::round(value);
  // The constant is 2^64, which a double holds exactly, whereas 2^64 - 1 has no exact double.
  // Converting a double that large to uint64_t is undefined, so the test must come before the
  // cast.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

error::AppResult<double> duration_number(std::string_view text, std::string_view label) {
  auto number = parse_f64_value(text::trim_unicode(text));
  if (!number) return AppError::bad_request(fmt::format("{} must be numeric.", label));
  // parse_f64_value accepts "inf" and "nan" and turns "1e999" into infinity, so this test is what
  // gives saturating_round its finite, non-negative argument.
  if (!std::isfinite(*number) || *number < 0) return AppError::bad_request(fmt::format("{} must be finite and non-negative.", label));
  return *number;
}

// Searches from the back, so with "--ms 100 --ms 200" the answer is 200. The view points into
// `values` and is good only while that vector lives unchanged.
std::optional<std::string_view> last_value(const std::vector<std::pair<std::string, std::string>>& values,
                                           std::string_view name) {
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->first == name) return std::string_view(it->second);
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> StepOptions::value(std::string_view name) const { return last_value(values, name); }

bool StepOptions::flag(std::string_view name) const {
  for (const auto& f : flags)
    if (f == name) return true;
  return false;
}

std::vector<std::string> batch_text_lines(std::string_view text) {
  std::vector<std::string> lines;
  auto keep = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming comes before the "#" test, so an indented comment is dropped as well. A "#" further
    // along the line is ordinary text.
    line = text::trim_unicode(line);
    if (line.empty() || line.front() == '#') return;
    lines.emplace_back(line);
  };
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) keep(text.substr(start, nl - start));
  // Keeps a last line that has no "\n". For "a\nb" the loop leaves start at 2 and "b" is added
  // here; for "a\n" start equals the size and nothing is.
  if (start < text.size()) keep(text.substr(start));
  return lines;
}

error::AppResult<std::vector<std::string>> read_batch_steps(const std::vector<std::string>& steps,
                                                             const std::optional<std::filesystem::path>& file,
                                                             bool use_stdin) {
  return read_batch_steps(steps, file, use_stdin, std::cin);
}

error::AppResult<std::vector<std::string>> read_batch_steps(const std::vector<std::string>& steps,
                                                             const std::optional<std::filesystem::path>& file,
                                                             bool use_stdin, std::istream& input) {
  const int sources = int{!steps.empty()} + int{file.has_value()} + int{use_stdin};
  if (sources != 1) return AppError::bad_request("Specify exactly one batch source: --step, --file, or --stdin.");
  // Returned as given, without the trimming, comment filter and UTF-8 check that file and stream
  // text go through.
  if (!steps.empty()) return steps;
  if (file) {
    auto text = read_file_text(*file);
    if (!text) return std::move(text).error();
    return batch_text_lines(*text);
  }
  std::string raw((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  if (input.bad()) return AppError::bad_request("standard input: read failed");
  auto text = checked_utf8(std::move(raw));
  if (!text) return std::move(text).error();
  return batch_text_lines(*text);
}

error::AppResult<std::vector<std::string>> tokenize_step(std::string_view line) {
  enum class Quote { None, Single, Double };
  std::vector<std::string> words;
  std::string word;
  // `started` tells an empty quoted word from no word at all; `word.empty()` alone could not.
  bool started = false, escape = false;
  Quote quote = Quote::None;
  for (std::size_t at = 0; at < line.size();) {
    const text::Utf8Unit unit = text::decode_utf8(line, at);
    const std::string_view piece = line.substr(at, unit.length);
    at += unit.length;
    // An invalid unit is compared as U+FFFD, so it matches no quote, backslash or space, yet its
    // original bytes are what gets appended.
    const char32_t c = unit.valid ? unit.code_point : 0xFFFD;
    // The character after a backslash is taken literally whatever it is: "\n" gives the letter n.
    // The open quote stays as it was, so \" inside double quotes does not close them.
    if (escape) {
      word += piece;
      started = true;
      escape = false;
      continue;
    }
    switch (quote) {
      case Quote::None:
        if (c == U'"') {
          quote = Quote::Double;
          started = true;
        } else if (c == U'\'') {
          quote = Quote::Single;
          started = true;
        } else if (c == U'\\') {
          escape = true;
        } else if (unit.valid && text::is_unicode_space(c)) {
          if (started || !word.empty()) words.push_back(std::move(word));
          word.clear();
          started = false;
        } else {
          word += piece;
          started = true;
        }
        break;
      case Quote::Single:
        if (c == U'\'') quote = Quote::None;
        else word += piece;
        break;
      case Quote::Double:
        if (c == U'"') quote = Quote::None;
        else if (c == U'\\') escape = true;
        else word += piece;
        break;
    }
  }
  if (escape) return AppError::bad_request("Dangling escape in batch step.");
  if (quote != Quote::None) return AppError::bad_request("Unterminated quote in batch step.");
  if (started || !word.empty()) words.push_back(std::move(word));
  return words;
}

StepOptions parse_step_options(const std::vector<std::string>& words) {
  StepOptions options;
  for (std::size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    const bool has_next = i + 1 < words.size();
    if (word.empty()) {
      ++i;
    } else if (starts_with_dashes(word)) {
      std::string name = word.substr(2);
      // Splits at the first "=", so "--a=b=c" stores a with b=c, and "--a=" stores an empty value.
      if (auto eq = name.find('='); eq != std::string::npos) {
        options.values.emplace_back(name.substr(0, eq), name.substr(eq + 1));
        ++i;
      } else if (has_next && !words[i + 1].starts_with("--")) {
        // Only a next word starting with "--" is refused as a value, so "--delta -5" stores -5.
        // The index moves by two so the value is not read again as an option.
        options.values.emplace_back(std::move(name), words[i + 1]);
        i += 2;
      } else {
        options.flags.push_back(std::move(name));
        ++i;
      }
    } else if (word.front() == '-' && has_next && (words[i + 1].empty() || words[i + 1].front() != '-')) {
      // After a single dash the next word must not start with a dash at all; otherwise this word
      // is skipped and does not become a flag.
      options.values.emplace_back(word.substr(1), words[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return options;
}

std::optional<bool> parse_bool_value(std::string_view text) {
  const std::string word = text::ascii_lower(text);
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64_value(std::string_view text) {
  auto read = text::parse_decimal<std::uint64_t>(text);
  if (!read.ok()) return std::nullopt;
  return read.value;
}

std::optional<std::uint32_t> parse_u32_value(std::string_view text) {
  auto read = text::parse_decimal<std::uint32_t>(text);
  if (!read.ok()) return std::nullopt;
  return read.value;
}

// Checks the whole spelling by hand before strtod, which by itself would accept leading blanks,
// hexadecimal and trailing text. The sign is taken off first and put back at the end.
std::optional<double> parse_f64_value(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string word = text::ascii_lower(body);
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::nan("");
  // Digits, an optional fraction (one side may be empty), an optional exponent: nothing else.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but refuses ".", "-" and "e5", where no digit was found.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod gives the correctly rounded value, infinity past the range and zero below it.
  const std::string copy(body);
  const double magnitude = std::strtod(copy.c_str(), nullptr);
  return negative ? -magnitude : magnitude;
}

error::AppResult<std::uint64_t> parse_duration_ms_value(std::string_view text, std::string_view label) {
  auto number = duration_number(text, label);
  if (!number) return std::move(number).error();
  return saturating_round(*number);
}

error::AppResult<std::uint64_t> parse_duration_seconds_value(std::string_view text, std::string_view label) {
  auto number = duration_number(text, label);
  if (!number) return std::move(number).error();
  // A product too large for a double becomes infinity, which saturating_round also turns into the
  // maximum. "0.5" gives 500.
  return saturating_round(*number * 1000.0);
}

error::AppResult<std::uint64_t> parse_batch_sleep_duration_ms(
    const std::vector<std::pair<std::string, std::string>>& values, std::optional<std::string_view> word) {
  // Any millisecond name wins over a seconds name, whatever their order on the line: "--seconds 2
  // --ms 300" gives 300.
  for (std::string_view name : {"ms", "milliseconds", "duration-ms"})
    if (auto v = last_value(values, name)) return parse_duration_ms_value(*v, "sleep --ms");
  for (std::string_view name : {"seconds", "s"})
    if (auto v = last_value(values, name)) return parse_duration_seconds_value(*v, "sleep --seconds");
  if (word) {
    const std::string_view trimmed = text::trim_unicode(*word);
    // Must come before the "s" test, since "500ms" ends in "s" too and would leave "500m", which
    // is not numeric. A gap as in "500 ms" is fine because duration_number trims again.
    if (trimmed.size() >= 2 && trimmed.ends_with("ms"))
      return parse_duration_ms_value(trimmed.substr(0, trimmed.size() - 2), "sleep duration");
    if (trimmed.ends_with('s')) return parse_duration_seconds_value(trimmed.substr(0, trimmed.size() - 1), "sleep duration");
    return parse_duration_ms_value(trimmed, "sleep duration");
  }
  return AppError::bad_request("sleep requires a duration, for example `sleep 500`, `sleep 500ms`, or `sleep 0.5s`.");
}

error::AppError unsupported_step(std::string_view lead, std::string_view name, const std::vector<std::string>& known) {
  std::string message = fmt::format("{} `{}`.", lead, name);
  // `known` is both the pool for the suggestion and the printed list, so its order is the order
  // the user sees.
  if (auto closest = text::closest_word(name, known)) message += fmt::format(" Did you mean `{}`?", *closest);
  return error::AppError::bad_request(message + fmt::format(" Steps: {}.", fmt::join(known, ", ")));
}

}  // namespace kelmora::batch
