/*
 * Parses the text of key and modifier arguments into HID usages and a bit mask. Both list parsers
 * split their input with `list_entries` and stop at the first entry they do not know, so a caller
 * gets a complete result or an error.
 */
#include "batch/key_parsers.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "batch/hid_keys.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::batch {
namespace {

using error::AppError;

struct NamedKey {
  std::string_view name;
  std::uint16_t usage;
};

constexpr std::array<NamedKey, 18> kNamedKeys = {{
    {"enter", 40}, {"return", 40}, {"esc", 41}, {"escape", 41}, {"backspace", 42}, {"delete", 42}, {"tab", 43},
    {"space", 44}, {"right", 79}, {"arrow-right", 79}, {"left", 80}, {"arrow-left", 80}, {"down", 81},
    {"arrow-down", 81}, {"up", 82}, {"arrow-up", 82}, {"home", 74}, {"end", 77},
}};

struct NamedModifier {
  std::string_view name;
  std::uint32_t bit;
};

constexpr std::array<NamedModifier, 19> kModifiers = {{
    {"shift", 0x1}, {"left-shift", 0x1}, {"225", 0x1},
    {"control", 0x2}, {"ctrl", 0x2}, {"left-control", 0x2}, {"224", 0x2},
    {"option", 0x4}, {"alt", 0x4}, {"left-option", 0x4}, {"226", 0x4},
    {"command", 0x8}, {"cmd", 0x8}, {"meta", 0x8}, {"left-command", 0x8}, {"227", 0x8},
    {"caps", 0x10}, {"caps-lock", 0x10}, {"57", 0x10},
}};

//! The comma-separated entries of `text`, trimmed, empty ones left out.
std::vector<std::string_view> list_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  // Without a comma `substr(0, npos)` takes the rest, which makes that entry the last. "a,,b"
  // gives "a" and "b". The views point into the caller's text.
  while (true) {
    const auto comma = text.find(',');
    const std::string_view entry = text::trim_unicode(text.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace

error::AppResult<std::uint16_t> parse_hid_key(std::string_view text) {
  // Numbers are tried first, so "5" means usage 5 and not the key that types a 5, which is usage
  // 34.
  if (auto number = text::parse_decimal<std::uint16_t>(text); number.ok()) return number.value;
  const std::string lower = text::ascii_lower(text);
  if (!lower.empty()) {
    const text::Utf8Unit unit = text::decode_utf8(lower, 0);
    // Only a text that is one whole character takes this path. `shift` is dropped, so "A" and "a"
    // both give 4, and "!" gives 30 just as the 1 key would.
    if (unit.valid && unit.length == lower.size()) {
      if (auto key = hid_for_character(unit.code_point)) return key->usage;
    }
    for (const auto& key : kNamedKeys)
      if (key.name == lower) return key.usage;
  }
  return AppError::bad_request(fmt::format("Unsupported key `{}`.", text));
}

error::AppResult<std::vector<std::uint16_t>> parse_key_list(std::string_view text) {
  std::vector<std::uint16_t> usages;
  // A comma separates entries, so the comma key has to be given by its usage, 54.
  for (std::string_view entry : list_entries(text)) {
    auto usage = parse_hid_key(entry);
    if (!usage) return std::move(usage).error();
    usages.push_back(*usage);
  }
  if (usages.empty()) return AppError::bad_request("Key sequence must include at least one key.");
  return usages;
}

error::AppResult<std::uint32_t> parse_modifier_mask(std::string_view text) {
  std::uint32_t mask = 0;
  for (std::string_view entry : list_entries(text)) {
    const std::string lower = text::ascii_lower(entry);
    bool known = false;
    for (const auto& modifier : kModifiers) {
      if (modifier.name == lower) {
        // ORing makes repeats and synonyms harmless: "cmd,shift,command" gives 0x9.
        mask |= modifier.bit;
        known = true;
        break;
      }
    }
    if (!known) return AppError::bad_request(fmt::format("Unsupported modifier `{}`.", lower));
  }
  return mask;
}

}  // namespace kelmora::batch
