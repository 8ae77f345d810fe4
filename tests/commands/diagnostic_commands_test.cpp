/*
 * Checks the text that diagnostic output is made of: byte counts, the one-line performance summary
 * and plain decimals. The summary takes its figures from the `current` sample and looks up the
 * process name by pid in a separate list. Its memory and rate fields have the same form as the
 * byte counts, so a change to the rounding there shows up in both tests. A field that is missing
 * or has the wrong type gets a placeholder, while a missing sample fails the whole line.
 */
#include "commands/diagnostic_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

TEST(FormatBytes, UnitsAndOneDecimal) {
  // The unit is chosen before rounding: 1048575 is still below 1 MB, so it prints as 1024.0 KB. TB
  // is the largest unit, so bigger counts just grow in front of it.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},  {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},     {1073741824, "1.0 GB"},
      {1099511627776ULL, "1.0 TB"}, {1125899906842624ULL, "1024.0 TB"}, {UINT64_MAX, "16777216.0 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(StatsSummaryLine, FieldsFromTheCurrentSample) {
  // The pid 123 selects the second process, not the first. The write rate 0.5 is cut to whole
  // bytes and prints as 0 B/s, whereas the absent network fields print as `--`.
  const Json full = kelmora::json::parse_nlohmann(
      R"({"current":{"pid":123,"cpuPercent":5,"memoryFootprintBytes":1048576,"diskWriteBytesPerSecond":0.5,
                     "hang":{"state":"responsive"}},
          "processes":[{"pid":7,"process":"Other"},{"pid":123,"process":"MyApp"}]})");
  auto line = stats_summary_line(full, "09:05:07");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            "09:05:07 pid=123 process=MyApp cpu=5.0% memory=1.0 MB diskWrite=0 B/s netIn=-- netOut=-- "
            "connections=-- hang=responsive");

  struct Case {
    const char* current;
    const char* processes;
    const char* expected;
  };
  // 1e30 is held at the largest 64-bit count, which prints as 16777216.0 TB/s. 12.25 lies exactly
  // between two decimals and prints as 12.2. In the last row the oversized pid becomes 0 and does
  // find the entry with pid 0, but its name is a number, so the process stays unknown.
  const Case cases[] = {
      // No pid: pid 0, looked up as such.
      {R"({"memoryResidentBytes":2048})", R"([{"pid":0,"process":"kernel"}])",
       "t pid=0 process=kernel cpu=-- memory=2.0 KB diskWrite=-- netIn=-- netOut=-- connections=-- hang=unknown"},
      // A footprint that is no integer hides the resident size; rates are cut, negatives are 0.
      {R"({"pid":1,"memoryFootprintBytes":1.5,"memoryResidentBytes":2048,"networkReceivedBytesPerSecond":-3,
          "networkSentBytesPerSecond":1e30,"diskWriteBytesPerSecond":"x","networkConnectionCount":4,
          "cpuPercent":12.25,"hang":{"state":3}})",
       R"({"pid":1})",
       "t pid=1 process=unknown cpu=12.2% memory=-- diskWrite=-- netIn=0 B/s netOut=16777216.0 TB/s connections=4 "
       "hang=unknown"},
      // A pid beyond the signed range, a process whose name is no text, a negative count.
      {R"({"pid":18446744073709551615,"networkConnectionCount":-1})", R"([{"pid":0,"process":5}])",
       "t pid=0 process=unknown cpu=-- memory=-- diskWrite=-- netIn=-- netOut=-- connections=-- hang=unknown"},
  };
  for (const auto& c : cases) {
    Json answer = {{"current", kelmora::json::parse_nlohmann(c.current)}, {"processes", kelmora::json::parse_nlohmann(c.processes)}};
    auto got = stats_summary_line(answer, "t");
    ASSERT_TRUE(got.ok()) << c.current;
    EXPECT_EQ(*got, c.expected);
  }
  // The sample must be an object: a missing one, an array in its place and an answer that is
  // itself an array end in the same error.
  for (const char* answer : {R"({})", R"({"current":[1]})", R"([])"}) {
    auto got = stats_summary_line(kelmora::json::parse_nlohmann(answer), "t");
    ASSERT_FALSE(got.ok()) << answer;
    EXPECT_EQ(got.error().message(), "No current performance sample is available.");
  }
}

// Large and tiny values are written out with zeros instead of an exponent, and a whole number
// drops its fraction, so 30.0 becomes "30".
TEST(PlainDecimal, NoExponentNoWholeFraction) {
  const std::pair<double, std::string_view> cases[] = {
      {30.0, "30"}, {0.5, "0.5"}, {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {-2.25, "-2.25"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_decimal(value), text) << value;
}

}  // namespace
}  // namespace kelmora::commands
