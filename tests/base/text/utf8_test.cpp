/*
 * Checks the UTF-8 helpers against well-formed, cut, over-long, surrogate and out-of-range input.
 * The decoder tests fix how many bytes an ill-formed unit covers, and the tests of lossy text and
 * error messages expect the same division of the bytes. Encoding is checked by decoding its own
 * result.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmora::text {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  // The three bytes of U+FFFD, the replacement character.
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
  // A valid start that is cut short gives one replacement for all its bytes. A lead followed by a
  // byte it can never take is replaced alone, and each byte after it in turn, so the surrogate's
  // three bytes give three.
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8ErrorDescription, NamesTheFirstIllFormedSequenceOrAnEndInsideOne) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"caf\xc3\xa9", std::nullopt},
      {"", std::nullopt},
      {"ab\xffz\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ok\xf0", "incomplete utf-8 byte sequence from index 2"},
      {"ok\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  // Only the first fault is named. The bytes e2 82 are invalid when a z follows, but incomplete
  // when the text ends there, since more input could still finish them.
  for (const auto& c : cases) EXPECT_EQ(utf8_error_description(c.in), c.out) << c.in;
}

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
  // Trimming needs whole, well-formed white space: a cut or over-long sequence at either end stops
  // it and stays in the result.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(DecodeUtf8, DecodesWellFormedSequencesAndDelimitsIllFormedOnes) {
  struct Case {
    std::string_view in;
    char32_t code_point;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0, 1, false},              // a continuation byte alone
      {"\xc0\xa0", 0, 1, false},          // over-long lead
      {"\xe0\x80\x80", 0, 1, false},      // over-long three-byte form
      {"\xed\xa0\x80", 0, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0, 1, false},  // past U+10FFFF
      {"\xe2\x82", 0, 2, false},          // cut at the end
      {"\xf0\x9f\x98z", 0, 3, false},     // cut by an ASCII byte
  };
  for (const auto& c : cases) {
    // Decodes the one unit at offset 0. An invalid unit has code point 0 and a length of at least
    // 1, so a caller that steps by the length keeps moving: f0 9f 98 before a z gives 3 and leaves
    // the z for the next unit.
    const Utf8Unit unit = decode_utf8(c.in, 0);
    EXPECT_EQ(unit.valid, c.valid) << c.in;
    EXPECT_EQ(unit.code_point, c.code_point) << c.in;
    EXPECT_EQ(unit.length, c.length) << c.in;
    // Each row holds a single sequence, so the whole text is valid just when that unit is valid
    // and reaches the end.
    EXPECT_EQ(is_valid_utf8(c.in), c.valid && unit.length == c.in.size()) << c.in;
  }
}

TEST(AppendUtf8, EncodesEveryLengthAndRoundTripsThroughTheDecoder) {
  // The values sit on both sides of each change in length: 0x7F takes one byte and 0x80 two, 0x7FF
  // two and 0x800 three, 0x10000 four. The last is the highest code point.
  for (char32_t cp : {U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                      char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    append_utf8(out, cp);
    const Utf8Unit unit = decode_utf8(out, 0);
    EXPECT_TRUE(unit.valid) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(unit.code_point, cp);
    // The decoder must use up all the bytes written, so a stray extra byte would fail here.
    EXPECT_EQ(unit.length, out.size());
  }
}

}  // namespace
}  // namespace kelmora::text
