/*
 * Turns the text output of the network tools into counters and endpoint lines. The nettop side
 * finds its two columns by header name, converts their cells to bytes and sums them over the data
 * rows. The lsof side counts socket lines and copies in the totals its caller passes, so the
 * nettop text has to be parsed first. A total stays unset until some cell yields a value, which
 * keeps "no data" apart from zero.
 */
#include "performance/network.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "performance/text.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::performance {
namespace {

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

std::vector<std::string_view> csv_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  while (true) {
    const auto comma = line.find(',');
    // With no comma left, substr takes the whole rest, so the last cell is stored before the
    // return; a trailing comma gives a final empty cell.
    cells.push_back(trim_quotes(text::trim_unicode(line.substr(0, comma))));
    if (comma == std::string_view::npos) return cells;
    line.remove_prefix(comma + 1);
  }
}

std::optional<std::size_t> column(const std::vector<std::string_view>& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return std::nullopt;
}

void add_saturating(std::optional<std::uint64_t>& total, std::uint64_t value) {
  const std::uint64_t base = total.value_or(0);
  // Comparing with the room left avoids the wrap that base + value could cause; a sum past the
  // range stays at the maximum.
  total = value > kMaxCounter - base ? kMaxCounter : base + value;
}

}  // namespace

NetworkTotals parse_nettop_network_totals(std::string_view text) {
  const auto lines = output_lines(text);
  auto line = lines.begin();
  while (line != lines.end() && text::trim_unicode(*line).empty()) ++line;
  if (line == lines.end()) return {};
  const auto header = csv_cells(*line);
  const auto in = column(header, "bytes_in"), out = column(header, "bytes_out");
  if (!in || !out) return {};
  NetworkTotals totals;
  for (++line; line != lines.end(); ++line) {
    if (text::trim_unicode(*line).empty()) continue;
    const auto cells = csv_cells(*line);
    // A row shorter than the header, or a cell that is no byte count, adds nothing to that total,
    // while the other column is still read.
    if (*in < cells.size())
      if (auto value = parse_nettop_byte_value(cells[*in])) add_saturating(totals.received_bytes, *value);
    if (*out < cells.size())
      if (auto value = parse_nettop_byte_value(cells[*out])) add_saturating(totals.sent_bytes, *value);
  }
  return totals;
}

std::optional<std::uint64_t> parse_nettop_byte_value(std::string_view cell) {
  std::string cleaned;
  for (char c : trim_quotes(text::trim_unicode(cell)))
    if (c != '_') cleaned += c;
  // Plain whole numbers return here because a double cannot hold every integer above 2^53 exactly.
  if (const auto whole = text::parse_decimal<std::uint64_t>(cleaned); whole.ok()) return whole.value;

  std::size_t digits = 0;
  while (digits < cleaned.size() && ((cleaned[digits] >= '0' && cleaned[digits] <= '9') || cleaned[digits] == '.')) ++digits;
  if (digits == 0) return std::nullopt;
  const auto number = parse_float(std::string_view(cleaned).substr(0, digits));
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;

  // What follows the number is the unit: "3 MB/s" leaves "MB", and the result is 3 * 1048576 =
  // 3145728.
  std::string_view unit = text::trim_unicode(std::string_view(cleaned).substr(digits));
  while (unit.size() >= 2 && unit.substr(unit.size() - 2) == "/s") unit.remove_suffix(2);
  const std::string lower = text::ascii_lower(unit);
  double multiplier = 0;
  if (lower.empty() || lower == "b" || lower == "byte" || lower == "bytes") multiplier = 1;
  else if (lower == "k" || lower == "kb" || lower == "kib") multiplier = 1024.0;
  else if (lower == "m" || lower == "mb" || lower == "mib") multiplier = 1048576.0;
  else if (lower == "g" || lower == "gb" || lower == "gib") multiplier = 1073741824.0;
  else if (lower == "t" || lower == "tb" || lower == "tib") multiplier = 1099511627776.0;
  else return std::nullopt;
  // "2.5 KiB" gives 2.5 * 1024 = 2560; KB and KiB share the 1024 base.
  const double value = std::round(*number * multiplier);
  // 2^64 is the first double past the range.
  if (value >= 18446744073709551616.0) return kMaxCounter;
  return static_cast<std::uint64_t>(value);
}

std::string compact_lsof_endpoint(std::string_view line) {
  const auto cells = words(line);
  std::string out;
  bool found = false;
  for (const auto word : cells) {
    if (!found && word != "TCP" && word != "UDP") continue;
    if (found) out += ' ';
    found = true;
    out += word;
  }
  return out;
}

NetworkSnapshot parse_lsof_sockets(std::string_view text, NetworkTotals totals) {
  NetworkSnapshot snapshot;
  snapshot.received_bytes = totals.received_bytes;
  snapshot.sent_bytes = totals.sent_bytes;
  const auto lines = output_lines(text);
  // Index 0 is the header line, so output with no more than that line gives zero counts.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = text::trim_unicode(lines[i]);
    if (line.empty()) continue;
    ++snapshot.connection_count;
    if (line.find("ESTABLISHED") != std::string_view::npos) ++snapshot.established_connection_count;
    // The cap limits the stored text alone; the counts above still cover the later lines.
    if (snapshot.endpoints.size() < kMaxEndpoints) snapshot.endpoints.push_back(compact_lsof_endpoint(line));
  }
  return snapshot;
}

}  // namespace kelmora::performance
