#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace kelmora::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"avc1.42e01f", "avc1.42e01f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82", r},                        // truncated three-byte sequence: one replacement
      {"\xe2\x82z", r + "z"},
      {"\xc0\xaf", r + r},                    // overlong lead and a lone continuation
      {"\xed\xa0\x80", r + r + r},            // surrogate: the lead takes no continuation
      {"\xf4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kelmora::text
