/*
 * Pins down the strict JSON parser: which texts it refuses, with what message and position, and
 * what the resulting tree keeps. Two tables of syntax errors share one parameterized test, and the
 * tests after them cover nesting depth, number kinds, member order, escapes and recorded
 * positions. Lines count from 1 and columns count consumed bytes, so a faulty byte is normally
 * included in the column and a line feed sets it back to 0.
 */
#include "json/parser.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelmora::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string message;
};

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

// Syntax errors carry an empty path, because no typed field is involved while parsing.
TEST_P(SyntaxErrors, NameTheFaultAndWhereItIs) {
  auto result = parse(GetParam().text);
  ASSERT_FALSE(result.ok()) << GetParam().text;
  EXPECT_EQ(result.error().kind, ReadError::Kind::Syntax);
  EXPECT_EQ(result.error().path, "");
  EXPECT_EQ(result.error().message, GetParam().message) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Structure, SyntaxErrors,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,\n", "EOF while parsing a value at line 2 column 0"},
        SyntaxCase{R"({"a")", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{R"({"a":})", "expected value at line 1 column 6"},
        SyntaxCase{"{1", "key must be a string at line 1 column 2"},
        SyntaxCase{R"({"a":1,2})", "key must be a string at line 1 column 8"},
        SyntaxCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        SyntaxCase{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"[1.5.3]", "expected `,` or `]` at line 1 column 5"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{"{}x", "trailing characters at line 1 column 3"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1]]", "trailing characters at line 1 column 4"},
        SyntaxCase{"{}\n\n  {}", "trailing characters at line 3 column 3"},
        SyntaxCase{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"}));

INSTANTIATE_TEST_SUITE_P(
    Tokens, SyntaxErrors,
    ::testing::Values(
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trux", "expected ident at line 1 column 4"},
        SyntaxCase{"[nan]", "expected ident at line 1 column 3"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-01", "invalid number at line 1 column 3"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[1ex]", "invalid number at line 1 column 4"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"[-1e400]", "number out of range at line 1 column 7"},
        SyntaxCase{"[" + std::string(400, '9') + "]", "number out of range at line 1 column 401"},
        SyntaxCase{"1e99999999999", "number out of range at line 1 column 12"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"\\", "EOF while parsing a string at line 1 column 2"},
        SyntaxCase{R"("\x")", "invalid escape at line 1 column 3"},
        SyntaxCase{R"("\u12zz")", "invalid escape at line 1 column 7"},
        SyntaxCase{R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"{\"a\nb\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"{\"k\xc3\":1}", "invalid unicode code point at line 1 column 5"},
        // Only space, tab, line feed and carriage return separate tokens; no byte order mark.
        SyntaxCase{"[1,\f2]", "expected value at line 1 column 4"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"}));

// 128 open levels are accepted, and the bracket that opens the 129th is the one reported.
TEST(Parse, NestingIsLimitedTo128Levels) {
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).ok());
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 129");
  // An object needs a key before it can nest, so the second brace fails as a key long before depth
  // matters.
  auto objects = parse(std::string(200, '{'));
  ASSERT_FALSE(objects.ok());
  EXPECT_EQ(objects.error().message, "key must be a string at line 1 column 2");
  std::string nested;
  for (int i = 0; i < 129; ++i) nested += "{\"a\":";
  auto deep_objects = parse(nested);
  ASSERT_FALSE(deep_objects.ok());
  // Each level adds the five bytes `{"a":`, so the 129th brace is byte 128 * 5 + 1 = 641. The text
  // never closes its objects, but the limit is hit before its end.
  EXPECT_EQ(deep_objects.error().message, "recursion limit exceeded at line 1 column 641");
}

// A number without fraction or exponent is Unsigned when non-negative and Signed when negative, as
// long as it fits 64 bits. The last two inputs lie one above the unsigned maximum and one below
// the signed minimum, so they fall back to Float. `2e3` is Float despite its whole value, and so
// is `-0`, as an integer could not keep the sign.
TEST(Parse, KeepsNumberKindsApart) {
  auto value = parse(R"([0, 7, -7, 1.5, 2e3, -0, 18446744073709551615, 18446744073709551616, -9223372036854775809])");
  ASSERT_TRUE(value.ok());
  const auto& items = value->items();
  using K = Value::Kind;
  std::vector<K> kinds;
  for (const auto& item : items) kinds.push_back(item.kind());
  EXPECT_EQ(kinds, (std::vector<K>{K::Unsigned, K::Unsigned, K::Signed, K::Float, K::Float, K::Float, K::Unsigned,
                                   K::Float, K::Float}));
  EXPECT_EQ(items[2].as_signed(), -7);
  EXPECT_EQ(items[4].as_float(), 2000.0);
  // The sign bit is tested because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(items[5].as_float()));
  EXPECT_EQ(items[6].as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(items[7].as_float(), 18446744073709551616.0);
}

TEST(Parse, KeepsMembersInDocumentOrderWithDuplicates) {
  auto value = parse(R"({"b": 1, "a": {"x": null}, "b": "two"})");
  ASSERT_TRUE(value.ok());
  std::vector<std::string> keys;
  for (const auto& m : value->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
  ASSERT_NE(value->find("b"), nullptr);
  // `find` returns the last of several members with the same key, while `members` still lists
  // both; this is what lets a decoder detect duplicates.
  EXPECT_EQ(value->find("b")->as_string(), "two");
  EXPECT_TRUE(value->find("a")->find("x")->is_null());
  EXPECT_EQ(value->find("c"), nullptr);
}

TEST(Parse, DecodesStringEscapes) {
  auto value = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "caf)" "\xc3\xa9" R"("])");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->items()[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(value->items()[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(value->items()[2].as_string(), "caf\xc3\xa9");
}

TEST(Parse, RecordsWhereEachValueStartsAndEnds) {
  auto value = parse("{\"n\": 12,\r\n \"s\": \"x\",\n \"a\": [true],\n \"o\": {} }  ");
  ASSERT_TRUE(value.ok());
  const auto& m = value->members();
  EXPECT_EQ(value->begin(), (Position{1, 0}));
  EXPECT_EQ(value->end(), (Position{4, 10}));
  EXPECT_EQ(m[0].key_end, (Position{1, 4}));
  EXPECT_EQ(m[0].value.begin(), (Position{1, 6}));
  EXPECT_EQ(m[0].value.end(), (Position{1, 8}));  // a number ends before the byte after it
  EXPECT_EQ(m[1].value.end(), (Position{2, 9}));
  EXPECT_EQ(m[2].value.begin(), (Position{3, 6}));
  EXPECT_EQ(m[2].value.end(), (Position{3, 12}));
  EXPECT_EQ(m[2].value.items()[0].end(), (Position{3, 11}));
  EXPECT_EQ(m[3].value.begin(), (Position{4, 6}));
  EXPECT_EQ(m[3].value.end(), (Position{4, 8}));
}

// With no byte after the number to stop it, the end must still be column 4: two spaces and two
// digits.
TEST(Parse, NumberAtEndOfTextEndsThere) {
  auto value = parse("  42");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->begin(), (Position{1, 2}));
  EXPECT_EQ(value->end(), (Position{1, 4}));
}

}  // namespace
}  // namespace kelmora::json
