#include "native/unicode_lower.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelmora::native::bridge {
namespace {

TEST(UnicodeLower, MapsFullyAndKeepsWhatHasNoLowerCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"SpringBoard TAP 42 !", "springboard tap 42 !"},
      {"ÀÉÎÕÜ Ÿ", "àéîõü ÿ"},
      {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},      // alternating upper/lower block
      {"МОСКВА", "москва"},                               // Cyrillic
      {"\u0130stanbul", "i\u0307stanbul"},                 // one code point to two
      {"\u2160\u2161", "\u2170\u2171"},                   // Roman numerals, outside the letter classes
      {"\U00010400", "\U00010428"},                        // four-byte sequence (Deseret)
      {"ß ﬁ ⅷ 中文", "ß ﬁ ⅷ 中文"},
      {"\xC3(A\xFF\xE2\x82", "\xC3(a\xFF\xE2\x82"},       // stray and truncated bytes kept
      {"\xC0\xC1Z", "\xC0\xC1z"},                          // overlong form is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_lower(c.in), c.out);
  }
}

TEST(UnicodeLower, CapitalSigmaTakesItsFinalFormAtTheEndOfAWord) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ ΣΤΟ", "οδος στο"},
      {"ΟΔΟΣ.", "οδος."},
      {"Σ", "σ"},             // nothing cased before it
      {" ΣΑ", " σα"},
      {"Α'Σ", "α'ς"},         // the apostrophe is skipped
      {"ΑΣ'Α", "ασ'α"},       // a cased letter follows past the apostrophe
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_lower(c.in), c.out);
  }
}

}  // namespace
}  // namespace kelmora::native::bridge
