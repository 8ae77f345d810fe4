/*
 * Checks the texts that typed default values turn into, first by calling each converter directly
 * and then through DefaultText, which holds a callable and runs it on the first text() call, not
 * at construction.
 */
#include "cli/default_text.hpp"

#include <gtest/gtest.h>

namespace kelmora::cli {
namespace {

TEST(DefaultText, TypedValuesBecomeTheTextsHelpShows) {
  EXPECT_EQ(decimal_default(4310), "4310");
  EXPECT_EQ(decimal_default(0), "0");
  EXPECT_EQ(address_default(net::IpAddress::loopback_v4()), "127.0.0.1");
  EXPECT_EQ(address_default(net::IpAddress()), "0.0.0.0");
  EXPECT_EQ(member_default(VideoCodecMode::Software), "software");
  EXPECT_EQ(member_default(AndroidGpuMode::Host), "host");
  EXPECT_EQ(member_default(config::ServerKind::Standalone), "standalone");
  EXPECT_EQ(flag_default(true), "true");
}

TEST(DefaultText, FloatsTakeTheShortestFormWithoutExponentOrTrailingZero) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{30.0, "30"}, {160.0, "160"}, {0.0, "0"}, {1.5, "1.5"}, {5.0, "5"},
                        {0.1, "0.1"}, {1e20, "100000000000000000000"}};
  for (const auto& c : cases) EXPECT_EQ(float_default(c.value), c.text) << c.value;
}

TEST(DefaultText, IsComputedOnceAndKept) {
  int computed = 0;
  DefaultText text([&computed] {
    ++computed;
    return decimal_default(4310);
  });
  EXPECT_EQ(computed, 0);
  const std::string& first = text.text();
  const std::string& second = text.text();
  EXPECT_EQ(computed, 1);
  // Comparing addresses shows that both calls hand out the same stored string; equal text alone
  // would also pass for two copies.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first, "4310");
}

}  // namespace
}  // namespace kelmora::cli
