#pragma once
// The batch script language of the command line: collecting the lines, splitting a line into
// words with shell-like quoting, reading the options after the step name, and the value readers
// the steps use.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace kelmora::batch {

//! The options of one batch line, names without their leading dashes, in line order.
struct StepOptions {
  std::vector<std::pair<std::string, std::string>> values;  //!< repeated names all kept
  std::vector<std::string> flags;                           //!< options that carried no value

  //! The value of the last pair with that name.
  std::optional<std::string_view> value(std::string_view name) const;
  bool flag(std::string_view name) const;
};

//! The lines of exactly one source: the `--step` values unchanged, or the file / standard input
//! cut into trimmed lines without blank lines and "#" comments.
error::AppResult<std::vector<std::string>> read_batch_steps(const std::vector<std::string>& steps,
                                                             const std::optional<std::filesystem::path>& file,
                                                             bool use_stdin);
//! As above, reading standard input from `input`.
error::AppResult<std::vector<std::string>> read_batch_steps(const std::vector<std::string>& steps,
                                                             const std::optional<std::filesystem::path>& file,
                                                             bool use_stdin, std::istream& input);

//! The lines of a batch file's text: cut at "\n" (a "\r" before it belongs to the break),
//! trimmed, blank lines and lines starting with "#" dropped.
std::vector<std::string> batch_text_lines(std::string_view text);

//! The words of one line; an empty line has none.
error::AppResult<std::vector<std::string>> tokenize_step(std::string_view line);

//! The refusal of a step name that is none of `known`: "{lead} `{name}`.", then " Did you mean
//! `{closest}`?" when one is a likely typo, then " Steps: " and `known` joined by ", ", ".".
error::AppError unsupported_step(std::string_view lead, std::string_view name, const std::vector<std::string>& known);

//! The options among the words after the step name; positional words are skipped. Never fails.
StepOptions parse_step_options(const std::vector<std::string>& words);

std::optional<bool> parse_bool_value(std::string_view text);
std::optional<std::uint64_t> parse_u64_value(std::string_view text);
std::optional<std::uint32_t> parse_u32_value(std::string_view text);
//! Decimal floating point with optional sign and exponent, or inf / infinity / nan in any case.
std::optional<double> parse_f64_value(std::string_view text);

//! Trimmed decimal milliseconds, rounded half away from zero, saturated at 2^64 - 1.
error::AppResult<std::uint64_t> parse_duration_ms_value(std::string_view text, std::string_view label);
//! Trimmed decimal seconds as milliseconds, rounded and saturated the same way.
error::AppResult<std::uint64_t> parse_duration_seconds_value(std::string_view text, std::string_view label);

//! The `sleep` step's duration from its options ("ms", "milliseconds", "duration-ms", "seconds",
//! "s", first that is present) or else from the word ("500", "500ms", "0.5s").
error::AppResult<std::uint64_t> parse_batch_sleep_duration_ms(
    const std::vector<std::pair<std::string, std::string>>& values, std::optional<std::string_view> word);

}  // namespace kelmora::batch
