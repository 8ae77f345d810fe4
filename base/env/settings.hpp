#pragma once
// Process-wide settings store. The real process environment is written only during the
// single-threaded start-up; afterwards every read and run-time change of a setting goes
// through this store (an atomic snapshot seeded from the environment), and child processes
// get an explicit environment built from it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::env {

using Snapshot = std::map<std::string, std::string, std::less<>>;

//! Current snapshot (never null). Seeded from `environ` on first use.
std::shared_ptr<const Snapshot> snapshot();

//! The raw value of a setting, as bytes.
std::optional<std::string> get(std::string_view name);

//! The value when it is set and valid UTF-8 ("unset or not valid Unicode" reads as absent).
std::optional<std::string> get_utf8(std::string_view name);

//! Sets / removes a setting. While the process is still single-threaded (before
//! `seal_process_environment`) the real environment is written as well.
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

//! Sets several settings in one snapshot, so that a reader sees all of them or none.
void set_all(const std::vector<std::pair<std::string, std::string>>& values);

//! Called once before the first service thread starts: from here on the real process
//! environment is never written again.
void seal_process_environment();

//! `NAME=value` strings for a child process, built from the snapshot plus overrides
//! (an override with no value removes the setting).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides = {});

// Typed readers: each kind of setting is parsed here and nowhere else. Each reader takes the
// current snapshot unless it is given one, so that a caller reading several settings together
// never sees a change half made.

//! The words that turn a flag on, compared without regard to ASCII case.
inline constexpr std::string_view kOnWords[] = {"1", "on", "yes", "true"};

//! How a flag's value reads.
struct FlagRule {
  bool trim = true;  //!< ASCII white space around the value is ignored
  std::span<const std::string_view> on_words = kOnWords;
};

//! Whether `value` is one of the rule's words, without regard to ASCII case.
bool reads_as_on(std::string_view value, const FlagRule& rule = {});
//! Whether setting `name` is on; an unset setting is off.
bool flag(std::string_view name, const FlagRule& rule = {});
bool flag(const Snapshot& settings, std::string_view name, const FlagRule& rule = {});

//! The written forms of a number setting.
enum class NumberForm {
  //! An unsigned decimal (an optional leading '+' and one or more ASCII digits, nothing else:
  //! no white space, no '-') that fits 32 bits.
  unsigned_32,
  //! An unsigned decimal of any size (a value past the range reads as its maximum).
  unsigned_any,
  //! Read like strtol in base 10: leading ASCII white space and a sign allowed, text after the
  //! digits ignored, values past the 64-bit range saturate; no digits is no number.
  leading_integer,
};

//! `text` as an unsigned decimal; values past the 64-bit range read as its maximum.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
//! `text` in the leading integer form.
std::optional<std::int64_t> parse_leading_integer(std::string_view text);

//! `value` as a number of `form`, clamped to `min`..`max`; `fallback` (clamped as well) when
//! there is no value or it is not a number of that form.
std::uint32_t clamped_value(std::optional<std::string_view> value, std::uint32_t fallback, std::uint32_t min,
                            std::uint32_t max, NumberForm form = NumberForm::unsigned_32);
//! Setting `name` read as `clamped_value`.
std::uint32_t clamped_number(std::string_view name, std::uint32_t fallback, std::uint32_t min, std::uint32_t max,
                             NumberForm form = NumberForm::unsigned_32);
std::uint32_t clamped_number(const Snapshot& settings, std::string_view name, std::uint32_t fallback,
                             std::uint32_t min, std::uint32_t max, NumberForm form = NumberForm::unsigned_32);

//! Replaces the whole snapshot (tests only).
void reset_for_tests(Snapshot values);

}  // namespace kelmora::env
