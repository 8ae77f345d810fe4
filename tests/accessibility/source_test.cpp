/*
 * Checks the mapping between source words and AccessibilitySource members in both directions. Two
 * tests hand parse fixed words and compare the member or the error text; the third walks
 * kAccessibilitySources, writes out each member's name and aliases, and parses them back. Because
 * that list is compared whole, adding, renaming or reordering a member or alias also means
 * changing the expected strings there.
 */
#include "accessibility/source.hpp"

#include <gtest/gtest.h>

namespace kelmora::accessibility {
namespace {

TEST(AccessibilitySourceParse, ReadsNamesAndAliasesTrimmedAndFolded) {
  struct Case {
    std::optional<std::string_view> text;
    AccessibilitySource expected;
  };
  for (const auto& c : {Case{std::nullopt, AccessibilitySource::Auto}, Case{"", AccessibilitySource::Auto},
                        Case{" \t ", AccessibilitySource::Auto}, Case{"auto", AccessibilitySource::Auto},
                        Case{"  Swift-UI ", AccessibilitySource::Swiftui}, Case{"In-App-Inspector", AccessibilitySource::Uikit},
                        Case{"TW", AccessibilitySource::Tesselweaver}, Case{"rn", AccessibilitySource::ReactNative},
                        Case{"reactnative", AccessibilitySource::ReactNative}, Case{"fl", AccessibilitySource::Flutter},
                        Case{"AX", AccessibilitySource::NativeAx}, Case{"native-accessibility", AccessibilitySource::NativeAx},
                        Case{"\u00a0native-ax\u2003", AccessibilitySource::NativeAx},
                        Case{"android-uiautomator", AccessibilitySource::AndroidUiautomator}}) {
    // Absent, empty and blank text give Auto, not an error. "  Swift-UI " is trimmed and folded to
    // "swift-ui", an alias of Swiftui; the trimming also takes U+00A0 and U+2003.
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text.value_or("<none>");
    EXPECT_EQ(*parsed, c.expected) << c.text.value_or("<none>");
  }
}

TEST(AccessibilitySourceParse, RefusesOtherWordsNamingTheFoldedText) {
  // No prefix matching: "native" and "android" are refused although accepted names begin with
  // them.
  for (auto [text, message] : {std::pair{"native", "Unsupported accessibility hierarchy source `native`."},
                               std::pair{" UIKIT-View ", "Unsupported accessibility hierarchy source `uikit-view`."},
                               std::pair{"android", "Unsupported accessibility hierarchy source `android`."}}) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(AccessibilitySourceNames, CanonicalNamesAndAliasesInDeclarationOrder) {
  std::vector<std::string> listed;
  for (auto source : kAccessibilitySources) {
    const auto& names = to_possible_value(source);
    std::string line(names.name);
    // Joining with a bar lets one string pin the aliases and their order, as in "flutter|fl".
    for (auto alias : names.aliases) line += "|" + std::string(alias);
    listed.push_back(line);
    EXPECT_EQ(canonical_name(source), names.name);
    // Every name and alias parses back to its member.
    EXPECT_EQ(*parse(names.name), source);
    for (auto alias : names.aliases) EXPECT_EQ(*parse(alias), source);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"auto", "tesselweaver|tw", "react-native|reactnative|rn", "flutter|fl",
                                              "swiftui|swift-ui", "uikit|in-app-inspector",
                                              "native-ax|ax|native-accessibility", "android-uiautomator"}));
}

}  // namespace
}  // namespace kelmora::accessibility
