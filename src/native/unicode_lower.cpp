#include "native/unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelmora::native::bridge {
namespace {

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

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

// One decoded unit of the input: a code point, or a stray byte that is copied as it is.
struct Unit {
  char32_t cp;
  bool valid;
  std::string_view bytes;
};

std::vector<Unit> decode(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMinimum[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!valid) length = 1;
    units.push_back(Unit{valid ? cp : 0, valid, text.substr(i, length)});
    i += length;
  }
  return units;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t simple_lower(char32_t cp) {
  auto it = std::upper_bound(std::begin(kMappingRanges), std::end(kMappingRanges), cp,
                             [](char32_t c, const MappingRange& r) { return c < r.first; });
  if (it == std::begin(kMappingRanges)) return cp;
  const auto& range = *std::prev(it);
  if (cp > range.last || (cp - range.first) % range.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + range.delta);
}

bool ignorable(const Unit& u) { return u.valid && in_ranges(kCaseIgnorable, u.cp); }
bool cased(const Unit& u) { return u.valid && in_ranges(kCased, u.cp); }

// A capital sigma is final when a cased letter precedes it and none follows it, case-ignorable
// characters skipped on both sides.
bool is_final_sigma(const std::vector<Unit>& units, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && ignorable(units[before - 1])) --before;
  if (before == 0 || !cased(units[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < units.size() && ignorable(units[after])) ++after;
  return after == units.size() || !cased(units[after]);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  const auto units = decode(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& unit = units[i];
    if (!unit.valid) {
      out += unit.bytes;
      continue;
    }
    if (unit.cp == kCapitalSigma) {
      append_utf8(out, is_final_sigma(units, i) ? kFinalSigma : kSmallSigma);
      continue;
    }
    auto expansion = std::find_if(std::begin(kExpansions), std::end(kExpansions),
                                  [&](const Expansion& e) { return e.code_point == unit.cp; });
    if (expansion != std::end(kExpansions)) {
      out += expansion->lower;
      continue;
    }
    append_utf8(out, simple_lower(unit.cp));
  }
  return out;
}

}  // namespace kelmora::native::bridge
