/*
 * Draws 64 ids and checks each for upper-case hex, a third group starting with 4 and a fourth
 * starting with 8, 9, A or B, and for being new.
 */
#include "random/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kelmora::random {
namespace {

TEST(RandomUuid, IsAnUpperCaseVersionFourUuidAndNeverRepeats) {
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto uuid = random_uuid();
    ASSERT_TRUE(uuid.ok()) << uuid.error().to_string();
    EXPECT_TRUE(std::regex_match(*uuid, shape)) << *uuid;
    EXPECT_TRUE(seen.insert(*uuid).second) << *uuid;
  }
}

}  // namespace
}  // namespace kelmora::random
