#include "api/query_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelmora::api {
namespace {

const std::vector<QueryField> kPointFields = {
    {"x", QueryField::Kind::Number, true},
    {"y", QueryField::Kind::Number, true},
    {"maxDepth", QueryField::Kind::Unsigned},
    {"interactiveOnly", QueryField::Kind::Boolean},
    {"source", QueryField::Kind::Text},
};

TEST(QueryReader, ReadsDeclaredFieldsAndRefusesBadOnes) {
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"x=1&y=2", std::nullopt},
      {"y=2&x=1&other=a&other=b", std::nullopt},  // undeclared keys are ignored, even twice
      {std::nullopt, "missing field `x`"},
      {"x=1", "missing field `y`"},
      {"x=1&y=2&x=3", "duplicate field `x`"},
      {"x=abc&y=2", "invalid float literal"},
      {"x=&y=2", "invalid float literal"},
      {"x=1&y=2&maxDepth=-1", "invalid digit found in string"},
      {"x=1&y=2&maxDepth=", "cannot parse integer from empty string"},
      {"x=1&y=2&maxDepth=18446744073709551616", "number too large to fit in target type"},
      {"x=1&y=2&interactiveOnly=1", "provided string was not `true` or `false`"},
      // A bad value earlier in the text is met before a missing field.
      {"x=z", "invalid float literal"},
  };
  for (const auto& c : cases) {
    auto read = read_query(c.query, kPointFields);
    if (c.refusal) {
      ASSERT_FALSE(read.ok()) << c.query.value_or("<none>");
      EXPECT_EQ(read.error(), *c.refusal) << c.query.value_or("<none>");
    } else {
      EXPECT_TRUE(read.ok()) << c.query.value_or("<none>") << ": " << (read.ok() ? "" : read.error());
    }
  }
}

TEST(QueryReader, ValuesAreFormDecoded) {
  auto read = read_query("x=-0&y=NaN&maxDepth=%2B7&interactiveOnly=true&source=native%2Dax+x%C3%A9", kPointFields);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(std::signbit(*read->number("x")));
  EXPECT_TRUE(std::isnan(*read->number("y")));
  EXPECT_EQ(read->unsigned_number("maxDepth"), 7u);
  EXPECT_EQ(read->boolean("interactiveOnly"), true);
  EXPECT_EQ(read->text("source"), "native-ax x\u00e9");
  EXPECT_EQ(read->text("absent"), std::nullopt);
  auto encoded_key = read_query("%78=1e2&y=2", kPointFields);
  ASSERT_TRUE(encoded_key.ok());
  EXPECT_EQ(encoded_key->number("x"), 100.0);
}

TEST(QueryReader, RejectionIsPlainText400) {
  auto response = query_rejection("missing field `y`");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Failed to deserialize query string: missing field `y`");
  EXPECT_EQ(response.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kelmora::api
