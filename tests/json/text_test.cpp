/*
 * Pins down the wrappers around nlohmann::json: dump, parse_nlohmann, parse_ordered and
 * accept_nlohmann. Writing is checked for member order, indentation and the choice between failing
 * on and replacing invalid UTF-8. Reading is checked from strings, byte vectors and streams, where
 * a flag picks between an exception and a discarded value.
 */
#include "json/text.hpp"

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmora::json {
namespace {

TEST(Dump, WritesTheLibrarysTextWithItsUtf8Policy) {
  // The default json type keeps object members sorted by key, so "a" comes out first although "b"
  // is given first.
  const nlohmann::json value = {{"b", 1}, {"a", "ü"}};
  EXPECT_EQ(dump(value), R"({"a":"ü","b":1})");
  EXPECT_EQ(dump(value, InvalidUtf8::fail, 2), "{\n  \"a\": \"ü\",\n  \"b\": 1\n}");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(dump(ordered), R"({"b":1,"a":2})");

  // The byte 0xff cannot occur in valid UTF-8. The default policy therefore throws, while replace
  // writes U+FFFD, the bytes ef bf bd, in its place.
  const nlohmann::json broken = std::string("x\xff");
  EXPECT_THROW(dump(broken), nlohmann::json::type_error);
  EXPECT_EQ(dump(broken, InvalidUtf8::replace), "\"x\xef\xbf\xbd\"");
  EXPECT_EQ(dump(nlohmann::ordered_json(std::string("x\xff")), InvalidUtf8::replace), "\"x\xef\xbf\xbd\"");
}

TEST(ParseNlohmann, ThrowsOrDiscardsAsAsked) {
  const auto value = parse_nlohmann(R"({"a":[1,2.5,null]})");
  EXPECT_EQ(value, (nlohmann::json{{"a", {1, 2.5, nullptr}}}));
  // Equality treats 1 and 1.0 as the same number, so the integer type needs a check of its own.
  EXPECT_TRUE(value["a"][0].is_number_integer());
  EXPECT_THROW(parse_nlohmann("{"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_nlohmann("{", false).is_discarded());
  EXPECT_TRUE(parse_nlohmann("", false).is_discarded());
  EXPECT_THROW(parse_nlohmann("/* c */ 1"), nlohmann::json::parse_error);
  // The second argument chooses throwing and the third lets comments through; without the third
  // the same text is a parse error.
  EXPECT_EQ(parse_nlohmann("/* c */ 1", true, true), 1);
}

std::string parse_error_of(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const nlohmann::json::parse_error& e) {
    return e.what();
  }
  // A marker that no parse error produces, so a parse that wrongly succeeds shows up in the
  // comparison.
  return "no error";
}

TEST(ParseNlohmann, BytesAndStreamsReadAsText) {
  const std::string text = R"({"b": [1, "\u00fc"]} )";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::istringstream in(text);
  EXPECT_EQ(parse_nlohmann(bytes), parse_nlohmann(text));
  EXPECT_EQ(parse_nlohmann(in), parse_nlohmann(text));

  // One bad input fails alike, at the same place, whichever way it arrives.
  for (const std::string bad : {"[1, 2", "{\"a\": 1} x", "\"\xff\""}) {
    const std::string expected = parse_error_of([&] { parse_nlohmann(bad); });
    EXPECT_NE(expected, "no error") << bad;
    const std::vector<std::uint8_t> bad_bytes(bad.begin(), bad.end());
    EXPECT_EQ(parse_error_of([&] { parse_nlohmann(bad_bytes); }), expected) << bad;
    std::istringstream bad_in(bad);
    EXPECT_EQ(parse_error_of([&] { parse_nlohmann(bad_in); }), expected) << bad;
    // A fresh stream is needed because the parse above has already consumed bad_in.
    std::istringstream quiet(bad);
    EXPECT_TRUE(parse_nlohmann(quiet, false).is_discarded()) << bad;
  }
  std::istringstream commented("// note\n[1]");
  EXPECT_EQ(parse_nlohmann(commented, true, true), nlohmann::json::array({1}));
}

TEST(ParseOrdered, KeepsTheTextsMemberOrder) {
  EXPECT_EQ(dump(parse_ordered(R"({"b":1,"a":{"d":2,"c":3}})")), R"({"b":1,"a":{"d":2,"c":3}})");
  // The same text through the sorting type reorders the members at both levels, which shows that
  // the order above comes from parse_ordered and not from dump.
  EXPECT_EQ(dump(parse_nlohmann(R"({"b":1,"a":{"d":2,"c":3}})")), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_THROW(parse_ordered("[1,]"), nlohmann::ordered_json::parse_error);
  EXPECT_TRUE(parse_ordered("[1,]", false).is_discarded());
}

TEST(AcceptNlohmann, TellsOneWholeValue) {
  for (const auto& [text, accepted] : std::vector<std::pair<std::string, bool>>{
           {"[1]", true}, {" {\"a\": null} ", true}, {"[1", false}, {"1 2", false}, {"", false}}) {
    EXPECT_EQ(accept_nlohmann(text), accepted) << text;
  }
}

}  // namespace
}  // namespace kelmora::json
