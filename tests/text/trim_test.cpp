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
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelmora::text
