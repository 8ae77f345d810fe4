#pragma once
// The accessibility sources: where a hierarchy is read from, by canonical name and aliases.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace kelmora::accessibility {

//! Declaration order is the order of the command line's value list.
enum class AccessibilitySource { Auto, Tesselweaver, ReactNative, Flutter, Swiftui, Uikit, NativeAx, AndroidUiautomator };

//! Every member, in declaration order.
inline constexpr std::array<AccessibilitySource, 8> kAccessibilitySources = {
    AccessibilitySource::Auto,    AccessibilitySource::Tesselweaver, AccessibilitySource::ReactNative,
    AccessibilitySource::Flutter, AccessibilitySource::Swiftui,      AccessibilitySource::Uikit,
    AccessibilitySource::NativeAx, AccessibilitySource::AndroidUiautomator};

//! A member's canonical name and the further words that name it (never shown).
struct SourceName {
  std::string_view name;
  std::vector<std::string_view> aliases;
};

//! "native-ax", "react-native", …: the text written wherever a source is named.
std::string_view canonical_name(AccessibilitySource source);

//! The command line's possible value of a member: its canonical name and aliases.
const SourceName& to_possible_value(AccessibilitySource source);

//! No text, or text that is empty once trimmed, is auto; otherwise the trimmed, lower-cased
//! text must be a canonical name or an alias. Fails with "Unsupported accessibility hierarchy
//! source `<text>`." naming the trimmed, lower-cased text.
error::Result<AccessibilitySource, std::string> parse(std::optional<std::string_view> text);

}  // namespace kelmora::accessibility
