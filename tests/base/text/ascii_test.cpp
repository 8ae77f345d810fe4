/*
 * Checks that lowering, trimming and comparing act on ASCII alone and leave the bytes of other
 * characters as they are.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace kelmora::text {
namespace {

TEST(Ascii, LowerCasesOnlyAsciiLettersAndTrimsOnlyAsciiWhiteSpace) {
  EXPECT_EQ(ascii_lower("Yes ON \xc3\x89t\xc3\xa9 [Z@]"), "yes on \xc3\x89t\xc3\xa9 [z@]");
  EXPECT_EQ(trim(" \t\r\n\f\vword x\v"), "word x");
  EXPECT_EQ(trim("\xc2\xa0word"), "\xc2\xa0word");  // no-break space is not ASCII white space
  EXPECT_EQ(trim(" \t "), "");
}

TEST(Ascii, ComparesWithoutRegardToAsciiCase) {
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equals_ignoring_ascii_case("content-type", "content-typ"));
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));  // '[' is 'Z' + 1, '{' is 'z' + 1
  // The second bytes differ by 0x20, the same gap as between ASCII cases, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
}  // namespace kelmora::text
