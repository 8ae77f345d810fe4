#include "text/trim.hpp"

#include <gtest/gtest.h>

namespace kelmora::text {
namespace {

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  abc\t\n", "abc"},
      {"\u00a0\u3000abc\u2029\u0085", "abc"},
      {"a\u00a0b", "a\u00a0b"},
      {"\u200b abc", "\u200b abc"},  // zero-width space is not white space
      {" \u2000\u200a ", ""},
      {"", ""},
      {"\xff ", "\xff"},              // ill-formed bytes are kept
      {" \xe3\x80", "\xe3\x80"},      // a cut sequence is not trimmed
      {"\xc3\xa9 ", "\xc3\xa9"},
      {" \xc0\xa0", "\xc0\xa0"},                  // over-long forms of white space are not white space
      {"\xe0\x80\xa0" "a\xc0\x89", "\xe0\x80\xa0" "a\xc0\x89"},
      {"\xf0\x83\x80\x80x", "\xf0\x83\x80\x80x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelmora::text
