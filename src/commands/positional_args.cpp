/*
 * Splits a command's positional arguments into an optional leading device id and the values after
 * it. The number of values left after blanks are dropped decides whether an id is present; an id
 * is never recognised by its form. Each parser therefore filters first, counts next and converts
 * last, and returns an error that names the command when the count or a number does not fit.
 */
#include "commands/positional_args.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "batch/batch_lines.hpp"
#include "text/utf8.hpp"

namespace kelmora::commands {
namespace {

error::Result<double> finite_number(std::string_view command, const std::string& value) {
  // Infinity and NaN can parse as reals, so finiteness is tested separately. The message quotes
  // the value as a literal to make odd characters visible.
  const auto number = batch::parse_f64_value(value);
  if (!number || !std::isfinite(*number))
    return error::Error(fmt::format("{} expected a finite number, got {}.", command, text::debug_string_literal(value)));
  return *number;
}

}  // namespace

// Blank values vanish before anything is counted, so an empty shell variable in the id's place
// acts as if no id was given.
std::vector<std::string> normalized_positional_values(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& value : values)
    if (const auto trimmed = text::trim_unicode(value); !trimmed.empty()) out.emplace_back(trimmed);
  return out;
}

error::Result<std::pair<std::optional<std::string>, std::string>> parse_optional_udid_value_args(
    std::string_view command, const std::vector<std::string>& values, std::string_view value_label) {
  auto normalized = normalized_positional_values(values);
  using Split = std::pair<std::optional<std::string>, std::string>;
  switch (normalized.size()) {
    case 0:
      return error::Error(fmt::format("{} requires {}.", command, value_label));
    case 1:
      return Split{std::nullopt, std::move(normalized[0])};
    case 2:
      return Split{std::move(normalized[0]), std::move(normalized[1])};
    default:
      return error::Error(fmt::format("{} accepts either {} or UDID {}.", command, value_label, value_label));
  }
}

error::Result<std::pair<std::optional<std::string>, std::vector<double>>> parse_optional_udid_f64_args(
    std::string_view command, const std::vector<std::string>& values, std::size_t count) {
  auto kept = normalized_positional_values(values);
  if (kept.size() != count && kept.size() != count + 1)
    return error::Error(
        fmt::format("{} accepts either {} numeric values or UDID plus {} numeric values.", command, count, count));
  std::pair<std::optional<std::string>, std::vector<double>> split;
  std::size_t first = 0;
  // One value more than needed makes the first the id. With a count of 4, five values give an id
  // and four numbers, while four give numbers only; the id is never parsed as a number.
  if (kept.size() == count + 1) split.first = kept[first++];
  for (std::size_t i = first; i < kept.size(); ++i) {
    auto number = finite_number(command, kept[i]);
    if (!number) return std::move(number).error();
    split.second.push_back(*number);
  }
  return split;
}

error::Result<UdidAndCenter> parse_optional_udid_point_args(std::string_view command,
                                                           const std::vector<std::string>& values) {
  auto kept = normalized_positional_values(values);
  if (kept.size() >= 4) return error::Error(fmt::format("{} accepts [UDID] or [UDID] CENTER_X CENTER_Y.", command));
  UdidAndCenter split;
  // With at most three values left, an odd count means an id leads: 1 is an id alone, 2 a centre
  // alone, 3 both. A single "200" is thus an id. The centre is read from the end, so it needs no
  // offset for the id.
  if (kept.size() % 2 == 1) split.udid = kept.front();
  if (kept.size() >= 2) {
    auto x = finite_number(command, kept[kept.size() - 2]);
    if (!x) return std::move(x).error();
    auto y = finite_number(command, kept.back());
    if (!y) return std::move(y).error();
    split.center_x = *x;
    split.center_y = *y;
  }
  return split;
}

error::Result<std::pair<std::optional<std::string>, std::optional<std::string>>> parse_optional_udid_text_args(
    std::string_view command, const std::vector<std::string>& values, bool from_input, TextSpaces spaces) {
  std::vector<std::string> kept;
  // Text is trimmed only on request. With outside input no positional value is text, so trimming
  // is harmless there. Otherwise only truly empty values are dropped, and a text of spaces
  // survives.
  if (spaces == TextSpaces::Trim || from_input) {
    kept = normalized_positional_values(values);
  } else {
    for (const auto& value : values)
      if (!value.empty()) kept.push_back(value);
    // Of two values the first is the device id, trimmed like every id.
    if (kept.size() == 2) {
      kept.front() = std::string(text::trim_unicode(kept.front()));
      // An id that was only spaces is dropped and the text stands alone: "  " and " hi " give no
      // id and the text " hi ".
      if (kept.front().empty()) kept.erase(kept.begin());
    }
  }
  using Split = std::pair<std::optional<std::string>, std::optional<std::string>>;
  if (from_input) {
    if (kept.size() >= 2)
      return error::Error(fmt::format("{} accepts at most one positional UDID with --stdin or --file.", command));
    // The text slot stays empty here; the caller fills it from its input source.
    return kept.empty() ? Split{} : Split{kept[0], std::nullopt};
  }
  switch (kept.size()) {
    case 0: return Split{};
    case 1: return Split{std::nullopt, kept[0]};
    case 2: return Split{kept[0], kept[1]};
    default:
      return error::Error(fmt::format("{} accepts either TEXT or UDID TEXT. Quote multi-word text.", command));
  }
}

}  // namespace kelmora::commands
