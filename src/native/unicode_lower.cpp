/*
 * Lower-cases UTF-8 text in one pass over decoded units. Pure ASCII takes a short path; otherwise
 * each unit is copied if ill-formed, or resolved as a sigma, then as a one-to-many expansion, and
 * last by the range table. Decoding comes first because the sigma rule has to look both backwards
 * and forwards.
 */
#include "native/unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::native::bridge {
namespace {

// Covers every `stride`-th code point from `first` to `last`. With first 0x100, last 0x12E, stride
// 2 and delta 1, 0x102 becomes 0x103, while 0x103 is left alone.
struct MappingRange {
  char32_t first;
  char32_t last;
  std::uint32_t stride;
  std::int32_t delta;
};
struct Expansion {
  char32_t code_point;
  const char* lower;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "native/lower_case_tables.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// Binary search, so the ranges must be sorted and must not overlap: only the last range starting
// at or before `cp` is checked.
template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

// One decoded unit of the input: a code point, or ill-formed bytes that are copied as they are.
struct Unit {
  char32_t cp;
  bool valid;
  std::string_view bytes;
};

std::vector<Unit> decode(std::string_view text) {
  std::vector<Unit> units;
  // A unit takes at least one byte, so the byte count is an upper bound. The units hold views into
  // `text`, which must outlive them.
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const text::Utf8Unit unit = text::decode_utf8(text, i);
    units.push_back(Unit{unit.code_point, unit.valid, text.substr(i, unit.length)});
    i += unit.length;
  }
  return units;
}

char32_t simple_lower(char32_t cp) {
  auto it = std::upper_bound(std::begin(kMappingRanges), std::end(kMappingRanges), cp,
                             [](char32_t c, const MappingRange& r) { return c < r.first; });
  if (it == std::begin(kMappingRanges)) return cp;
  const auto& range = *std::prev(it);
  if (cp > range.last || (cp - range.first) % range.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + range.delta);
}

// Ill-formed bytes are neither ignorable nor cased, so they stop the skipping around a sigma and
// count as a word boundary.
bool ignorable(const Unit& u) { return u.valid && in_ranges(kCaseIgnorable, u.cp); }
bool cased(const Unit& u) { return u.valid && in_ranges(kCased, u.cp); }

// A capital sigma is final when a cased letter precedes it and none follows it, case-ignorable
// characters skipped on both sides.
bool is_final_sigma(const std::vector<Unit>& units, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && ignorable(units[before - 1])) --before;
  // A sigma with no cased letter before it, such as one standing alone, takes the ordinary small
  // form.
  if (before == 0 || !cased(units[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < units.size() && ignorable(units[after])) ++after;
  return after == units.size() || !cased(units[after]);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text::ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  const auto units = decode(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& unit = units[i];
    if (!unit.valid) {
      out += unit.bytes;
      continue;
    }
    if (unit.cp == kCapitalSigma) {
      text::append_utf8(out, is_final_sigma(units, i) ? kFinalSigma : kSmallSigma);
      continue;
    }
    // Must run before `simple_lower`, which can return only a single code point.
    auto expansion = std::find_if(std::begin(kExpansions), std::end(kExpansions),
                                  [&](const Expansion& e) { return e.code_point == unit.cp; });
    if (expansion != std::end(kExpansions)) {
      out += expansion->lower;
      continue;
    }
    text::append_utf8(out, simple_lower(unit.cp));
  }
  return out;
}

}  // namespace kelmora::native::bridge
