/*
 * Checks how a raw query string is percent-decoded and read by key as text, boolean, unsigned,
 * signed or floating-point value. Each test parses a string and then calls a typed getter, whose
 * result holds either an error text or an optional that is empty when the key is absent. Error
 * texts are compared whole, so a change of wording fails here.
 */
#include "api/query_reader.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kelmora::api {
namespace {

// Falls back to an absent query when parsing fails, so the caller still gets an object to read and
// the test goes on after the recorded failure. ASSERT_TRUE can't be used here, because it needs a
// function that returns void.
QueryString query(std::string_view raw) {
  auto parsed = QueryString::parse(raw);
  EXPECT_TRUE(parsed.ok()) << raw;
  return parsed.ok() ? *parsed : *QueryString::parse(std::nullopt);
}

TEST(QueryString, DecodesAndReadsDeclaredKeys) {
  // `%2B12` decodes to `+12` and still reads as 12, and the byte `%FF`, which isn't valid UTF-8,
  // becomes U+FFFD. `other` is repeated but no getter asks for it, so the repeat causes no error.
  auto q = query("source=Native%2Dax+x&maxDepth=%2B12&flag=true&other=1&other=2&empty=&bare&caf%C3%A9=%FF");
  EXPECT_EQ(*q.text("source"), "Native-ax x");
  EXPECT_EQ(*q.unsigned_integer("maxDepth"), 12u);
  EXPECT_EQ(*q.boolean("flag"), true);
  EXPECT_EQ(*q.text("empty"), "");
  EXPECT_EQ(*q.text("bare"), "");
  EXPECT_EQ(*q.text("café"), "\xEF\xBF\xBD");
  EXPECT_FALSE(*q.text("missing"));
  EXPECT_FALSE(*q.number("missing"));
  EXPECT_FALSE(*query("").text("source"));
  EXPECT_FALSE(*QueryString::parse(std::nullopt)->boolean("flag"));
}

TEST(QueryString, RefusesRepeatsAndValuesOfAnotherType) {
  struct Case {
    const char* raw;
    const char* reason;
  };
  for (const auto& c : {
           Case{"maxDepth=1&maxDepth=2", "duplicate field `maxDepth`"},
           Case{"maxDepth=-1", "maxDepth: invalid digit found in string"},
           Case{"maxDepth=1.5", "maxDepth: invalid digit found in string"},
           Case{"maxDepth=", "maxDepth: cannot parse integer from empty string"},
           Case{"maxDepth=18446744073709551616", "maxDepth: number too large to fit in target type"},
           Case{"flag=1", "flag: provided string was not `true` or `false`"},
           Case{"flag=True", "flag: provided string was not `true` or `false`"},
           Case{"x=abc", "x: invalid float literal"},
           Case{"x=--1", "x: invalid float literal"},
           Case{"x=", "x: invalid float literal"},
       }) {
    // All three getters run on each case, but an absent key is no error, so only the key in the
    // raw string can set the reason. Parsing accepts even the repeated key; the getter that reads
    // it refuses.
    auto q = query(c.raw);
    std::string reason;
    if (auto r = q.unsigned_integer("maxDepth"); !r.ok()) reason = r.error();
    if (auto r = q.boolean("flag"); !r.ok()) reason = r.error();
    if (auto r = q.number("x"); !r.ok()) reason = r.error();
    EXPECT_EQ(reason, c.reason) << c.raw;
  }
  EXPECT_EQ(*query("maxDepth=18446744073709551615").unsigned_integer("maxDepth"), 18446744073709551615u);
  EXPECT_EQ(*query("x=-2.5e1").number("x"), -25.0);
  // The plus sign must be escaped, since a bare `+` decodes to a space.
  EXPECT_EQ(*query("x=%2B.5").number("x"), 0.5);
  // Beyond double's range: infinite when too large, zero when too small, never a plain 0.
  EXPECT_EQ(*query("x=1e999").number("x"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*query("x=-1e999").number("x"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(*query("x=1e-999").number("x"), 0.0);
  EXPECT_FALSE(QueryString::parse("a=%zz").ok());
  auto answer = query_rejection("duplicate field `source`");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "Failed to deserialize query string: duplicate field `source`");
}

TEST(QueryString, ReadsSignedIntegersWithinSixtyFourBits) {
  EXPECT_EQ(*query("pid=%2B5").integer("pid"), 5);
  // This and the next line are the two ends of the range; the last two cases below pass them by
  // one.
  EXPECT_EQ(*query("pid=-9223372036854775808").integer("pid"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*query("pid=9223372036854775807").integer("pid"), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(*query("other=1").integer("pid"));
  for (auto [raw, reason] : {std::pair{"pid=-", "pid: invalid digit found in string"},
                             std::pair{"pid=", "pid: cannot parse integer from empty string"},
                             std::pair{"pid=1e3", "pid: invalid digit found in string"},
                             std::pair{"pid=9223372036854775808", "pid: number too large to fit in target type"},
                             std::pair{"pid=-9223372036854775809", "pid: number too small to fit in target type"}}) {
    auto read = query(raw).integer("pid");
    ASSERT_FALSE(read.ok()) << raw;
    EXPECT_EQ(read.error(), reason) << raw;
  }
}

}  // namespace
}  // namespace kelmora::api
