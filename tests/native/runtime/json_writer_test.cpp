/*
 * Checks the text that write_json makes of a JSON value, and its two ways of handling a value it
 * cannot write: text that is not UTF-8 still succeeds and gives an empty object, while a
 * non-finite number is an error.
 */
#include "native/runtime/json_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace kelmora::native {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriter, CompactInInsertionOrder) {
  ordered_json value;
  value["zeta"] = 1;
  value["alpha"] = ordered_json::array({390.0, "é/\"", true, nullptr});
  value["mid"] = ordered_json::object();
  auto text = write_json(value);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"zeta":1,"alpha":[390.0,"é/\"",true,null],"mid":{}})");
}

TEST(JsonWriter, TextThatIsNotUtf8AnywhereGivesTheEmptyObject) {
  // C3 opens a two-byte sequence that 28 cannot continue, and FF below never occurs in UTF-8.
  ordered_json bad_value = {{"ok", {{"nested", std::string("\xC3\x28")}}}};
  ordered_json bad_key;
  bad_key[std::string("\xFF")] = 1;
  for (const auto* value : {&bad_value, &bad_key}) {
    auto text = write_json(*value);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "{}");
  }
}

TEST(JsonWriter, NonFiniteNumbersAreAWriteFailure) {
  for (double number : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // The number sits inside a list, so nested values count too.
    auto text = write_json(ordered_json{{"list", {1, number}}});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().domain, kJsonErrorDomain);
    EXPECT_FALSE(text.error().description.empty());
  }
}

}  // namespace
}  // namespace kelmora::native
