#include "text/suggestion.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmora::text {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsReplacementsAndSwaps) {
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"list", "list", 0}, {"lsit", "list", 1},  {"lst", "list", 1},          {"lisst", "list", 1},
      {"lust", "list", 1}, {"", "list", 4},      {"screnshot", "screenshot", 1}, {"tapp", "tap", 1},
      {"ab", "ba", 1},     {"abc", "ca", 3},     {"lable", "label", 1},       {"kill", "list", 3},
  };
  for (const auto& [a, b, distance] : cases) {
    EXPECT_EQ(edit_distance(a, b), distance) << a << " " << b;
    EXPECT_EQ(edit_distance(b, a), distance) << b << " " << a;
  }
}

TEST(ClosestWord, TheNearestKnownWordWithinTwoEdits) {
  const std::vector<std::string> commands = {"kill", "killall", "list", "use", "boot", "tap", "type", "screenshot"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"lsit", "list"},
      {"lisst", "list"},
      {"screnshot", "screenshot"},
      {"kil", "kill"},          // one edit from kill, two from killall: the nearer wins
      {"tpe", "type"},          // tap and type are both two edits or fewer; type is one
      {"boto", "boot"},
      {"list", std::nullopt},   // a known word is no typo
      {"iPhone 15", std::nullopt},
      {"xyzzy", std::nullopt},
      {"x", std::nullopt},      // one byte is never a typo of a word
      {"us", "use"},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(closest_word(typed, commands), expected) << typed;
}

}  // namespace
}  // namespace kelmora::text
