/*
 * Checks how a log request's query string becomes a limit, a backfill time and filters.
 * `read_logs_query` refuses malformed text; the other functions then fill in defaults and pull
 * numbers into range.
 */
#include "api/routes/logs.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace kelmora::api::routes {
namespace {

// Out-of-range limits are clamped, not refused: 0 becomes 1 and 5000 becomes 1000. The 64-bit
// maximum must also come out as 1000, without wrapping on the way.
TEST(LogsQuery, LimitDefaultsAndBounds) {
  struct Case {
    std::optional<std::uint64_t> given;
    std::size_t used;
  };
  for (const auto& [given, used] : {Case{std::nullopt, 250}, Case{0, 1}, Case{1, 1}, Case{999, 999}, Case{1000, 1000},
                                    Case{5000, 1000}, Case{std::numeric_limits<std::uint64_t>::max(), 1000}})
    EXPECT_EQ(logs_limit(given), used) << (given ? std::to_string(*given) : "none");
}

// Finite values are clamped to 1 through 1800, fractions kept, so 0.5 becomes 1 and 42.5 stays.
// NaN and both infinities are refused instead.
TEST(LogsQuery, BackfillSecondsDefaultsClampsAndRefusesNonFinite) {
  struct Case {
    std::optional<double> given;
    double used;
  };
  for (const auto& [given, used] : {Case{std::nullopt, 30}, Case{0.5, 1}, Case{-3, 1}, Case{42.5, 42.5}, Case{1800, 1800},
                                    Case{4000, 1800}}) {
    auto seconds = backfill_seconds(given);
    ASSERT_TRUE(seconds.ok());
    EXPECT_EQ(*seconds, used);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto seconds = backfill_seconds(bad);
    ASSERT_FALSE(seconds.ok()) << bad;
    EXPECT_EQ(seconds.error().kind(), error::AppError::Kind::BadRequest);
  }
}

TEST(LogsQuery, ReadsTheKeysAndBuildsTheFilters) {
  // List items are decoded, trimmed and lower-cased, and blank ones dropped: the five levels leave
  // "error" and "debug". The unknown key `other` is ignored.
  auto query = read_logs_query("levels=%20,Error,%20,%20,debug&processes=SpringBoard,,%20Demo%20&q=%20Tapped%20Button%20"
                               "&limit=7&backfill=true&seconds=2.5&other=x");
  ASSERT_TRUE(query.ok()) << query.error();
  EXPECT_EQ(query->limit, 7u);
  EXPECT_EQ(query->backfill, true);
  EXPECT_EQ(query->seconds, 2.5);
  auto filters = logs_filters(*query);
  EXPECT_EQ(filters.levels, (std::vector<std::string>{"error", "debug"}));
  EXPECT_EQ(filters.processes, (std::vector<std::string>{"springboard", "demo"}));
  EXPECT_EQ(filters.query, "tapped button");

  EXPECT_EQ(logs_filters(*read_logs_query(std::nullopt)), native::bridge::LogFilters{});
  // A repeated key and a broken percent escape are refused, as are values of the wrong type.
  for (const char* bad : {"limit=-1", "limit=ten", "backfill=yes", "seconds=abc", "q=a&q=b", "levels=%zz"})
    EXPECT_FALSE(read_logs_query(bad).ok()) << bad;
}

}  // namespace
}  // namespace kelmora::api::routes
