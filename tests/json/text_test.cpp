#include "json/text.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmora::json {
namespace {

TEST(Dump, WritesTheLibrarysTextWithItsUtf8Policy) {
  const nlohmann::json value = {{"b", 1}, {"a", "ü"}};
  EXPECT_EQ(dump(value), R"({"a":"ü","b":1})");
  EXPECT_EQ(dump(value, InvalidUtf8::fail, 2), "{\n  \"a\": \"ü\",\n  \"b\": 1\n}");

  nlohmann::ordered_json ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(dump(ordered), R"({"b":1,"a":2})");

  const nlohmann::json broken = std::string("x\xff");
  EXPECT_THROW(dump(broken), nlohmann::json::type_error);
  EXPECT_EQ(dump(broken, InvalidUtf8::replace), "\"x\xef\xbf\xbd\"");
  EXPECT_EQ(dump(nlohmann::ordered_json(std::string("x\xff")), InvalidUtf8::replace), "\"x\xef\xbf\xbd\"");
}

TEST(ParseNlohmann, ThrowsOrDiscardsAsAsked) {
  EXPECT_EQ(parse_nlohmann(R"({"a":[1,2.5,null]})"), nlohmann::json::parse(R"({"a":[1,2.5,null]})"));
  EXPECT_THROW(parse_nlohmann("{"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_nlohmann("{", false).is_discarded());
  EXPECT_TRUE(parse_nlohmann("", false).is_discarded());
}

}  // namespace
}  // namespace kelmora::json
