/*
 * Translates between source names and enum values, with one table serving both directions.
 */
#include "accessibility/source.hpp"

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::accessibility {

const SourceName& to_possible_value(AccessibilitySource source) {
  // Indexed by the enum's numeric value, so the rows must follow its declaration order; a
  // misplaced row would give a source another's name. Being static, the table outlives the
  // references handed out.
  static const std::array<SourceName, 8> names{{
      {"auto", {}},
      {"tesselweaver", {"tw"}},
      {"react-native", {"reactnative", "rn"}},
      {"flutter", {"fl"}},
      {"swiftui", {"swift-ui"}},
      {"uikit", {"in-app-inspector"}},
      {"native-ax", {"ax", "native-accessibility"}},
      {"android-uiautomator", {}},
  }};
  return names[static_cast<std::size_t>(source)];
}

std::string_view canonical_name(AccessibilitySource source) { return to_possible_value(source).name; }

error::Result<AccessibilitySource, std::string> parse(std::optional<std::string_view> text) {
  if (!text) return AccessibilitySource::Auto;
  const std::string word = text::ascii_lower(text::trim_unicode(*text));
  if (word.empty()) return AccessibilitySource::Auto;
  // The input is already lower-cased, so names and aliases in the table must be lower case to be
  // found.
  for (auto source : kAccessibilitySources) {
    const auto& names = to_possible_value(source);
    if (names.name == word) return source;
    for (auto alias : names.aliases)
      if (alias == word) return source;
  }
  return fmt::format("Unsupported accessibility hierarchy source `{}`.", word);
}

}  // namespace kelmora::accessibility
