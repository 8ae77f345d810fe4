/*
 * Maps characters to keyboard usages and edge words to small numbers, from fixed tables and
 * without state. Letters are computed from their offset, white space goes through a switch, and
 * digits and punctuation are found by a table scan.
 */
#include "batch/hid_keys.hpp"

#include <array>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::batch {
namespace {

struct SymbolKey {
  std::uint16_t usage;
  char plain;
  char shifted;
};

// Digits need rows of their own because '0' (39) follows '9' (38), so `c - '0'` would not give the
// usage.
constexpr std::array<SymbolKey, 21> kSymbolKeys = {{
    {30, '1', '!'}, {31, '2', '@'}, {32, '3', '#'}, {33, '4', '$'}, {34, '5', '%'},  {35, '6', '^'},  {36, '7', '&'},
    {37, '8', '*'}, {38, '9', '('}, {39, '0', ')'}, {45, '-', '_'}, {46, '=', '+'},  {47, '[', '{'},  {48, ']', '}'},
    {49, '\\', '|'}, {51, ';', ':'}, {52, '\'', '"'}, {53, '`', '~'}, {54, ',', '<'}, {55, '.', '>'}, {56, '/', '?'},
}};

}  // namespace

std::optional<HidKey> hid_for_character(char32_t c) {
  // 'a' gives 4 and 'z' gives 29; a capital has the same usage and differs only in `shift`.
  if (c >= U'a' && c <= U'z') return HidKey{static_cast<std::uint16_t>(4 + (c - U'a')), false};
  if (c >= U'A' && c <= U'Z') return HidKey{static_cast<std::uint16_t>(4 + (c - U'A')), true};
  switch (c) {
    case U'\t': return HidKey{43, false};
    case U'\n':
    case U'\r': return HidKey{40, false};
    case U' ': return HidKey{44, false};
    default: break;
  }
  for (const auto& key : kSymbolKeys) {
    if (c == static_cast<char32_t>(key.plain)) return HidKey{key.usage, false};
    if (c == static_cast<char32_t>(key.shifted)) return HidKey{key.usage, true};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> edge_name_to_hid_value(std::string_view edge) {
  auto word = text::ascii_lower(text::trim_unicode(edge));
  if (word == "none") return 0;
  if (word == "left") return 1;
  if (word == "top") return 2;
  if (word == "bottom") return 3;
  if (word == "right") return 4;
  return std::nullopt;
}

}  // namespace kelmora::batch
