/*
 * Pins the exact text and JSON that the list, stats, pasteboard and camera helpers return. Each
 * test calls its helper directly with literal input, and no state passes from one test to the
 * next. Error messages are compared whole, so rewording one means changing it here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/list_commands.hpp"
#include "main/media_commands.hpp"
#include "main/positional_args.hpp"

namespace kelmora {
namespace {

using Json = nlohmann::json;

TEST(FormatBytes, UnitsAndOneDecimal) {
  // Units step by 1024, and the unit is chosen before rounding: 1048575 is one byte short of 1 MB,
  // so it prints as 1024.0 KB. TB is the last unit, so larger values stay in it: UINT64_MAX is
  // about 2^64 / 2^40 = 2^24, or 16777216.0 TB.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},  {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},     {1073741824, "1.0 GB"},
      {1099511627776ULL, "1.0 TB"}, {1125899906842624ULL, "1024.0 TB"}, {UINT64_MAX, "16777216.0 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(CompactSimulatorEntry, KeepsListedMembersAndRaisesDisplayState) {
  // displayReady and displayStatus move up from privateDisplay to the top level, while its other
  // member is dropped, as are dataPath and the null runtimeName. Json sorts its keys, so the
  // expected text is alphabetical whatever the input order.
  const Json record = Json::parse(
      R"({"udid":"A","name":"X","state":"Booted","isBooted":true,"dataPath":"/p","runtimeName":null,
          "privateDisplay":{"displayReady":true,"displayStatus":"ready","other":1}})");
  EXPECT_EQ(compact_simulator_list_entry(record).dump(),
            R"({"displayReady":true,"displayStatus":"ready","isBooted":true,"name":"X","state":"Booted","udid":"A"})");
  // A record that is no object gives an empty object instead of an error.
  EXPECT_EQ(compact_simulator_list_entry(Json("not an object")), Json::object());
}

TEST(StatsSummaryLine, FieldsFromTheCurrentSample) {
  // The process name comes from the entry whose pid equals the sample's: 123 picks "MyApp",
  // although "Other" stands first.
  const Json full = Json::parse(
      R"({"current":{"pid":123,"cpuPercent":5,"memoryFootprintBytes":1048576,"diskWriteBytesPerSecond":0.5,
                     "hang":{"state":"responsive"}},
          "processes":[{"pid":7,"process":"Other"},{"pid":123,"process":"MyApp"}]})");
  auto line = stats_summary_line(full, "09:05:07");
  ASSERT_TRUE(line.ok());
  // A rate loses its fraction, so 0.5 prints as 0 B/s. A missing figure prints as --, which keeps
  // it apart from a measured zero.
  EXPECT_EQ(*line,
            "09:05:07 pid=123 process=MyApp cpu=5.0% memory=1.0 MB diskWrite=0 B/s netIn=-- netOut=-- "
            "connections=-- hang=responsive");

  struct Case {
    const char* current;
    const char* processes;
    const char* expected;
  };
  // 12.25 lies exactly between two tenths and goes to the even one, 12.2. The rate 1e30 is capped
  // and prints the same figure as UINT64_MAX bytes. In the second row the processes value is an
  // object, not an array, so no name is found. A negative connection count prints as --, unlike a
  // negative rate.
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
    Json answer = {{"current", Json::parse(c.current)}, {"processes", Json::parse(c.processes)}};
    auto got = stats_summary_line(answer, "t");
    ASSERT_TRUE(got.ok()) << c.current;
    EXPECT_EQ(*got, c.expected);
  }
  // Without an object under "current" there is no sample, and the call fails instead of printing a
  // line of dashes.
  for (const char* answer : {R"({})", R"({"current":[1]})", R"([])"}) {
    auto got = stats_summary_line(Json::parse(answer), "t");
    ASSERT_FALSE(got.ok()) << answer;
    EXPECT_EQ(got.error().message(), "No current performance sample is available.");
  }
}

TEST(TextArgs, SplitsDeviceAndText) {
  using Split = std::pair<std::optional<std::string>, std::optional<std::string>>;
  struct Case {
    std::vector<std::string> values;
    bool from_input;
    Split expected;
  };
  // Values are trimmed and blank ones dropped before they are counted, so {"U", "", "text"} counts
  // as two. A single value is the text, unless the text comes from stdin or a file; then it is the
  // UDID. The ideographic space U+3000 counts as blank too.
  const Case cases[] = {
      {{}, false, {}},
      {{" hello world "}, false, {std::nullopt, "hello world"}},
      {{"U", "", "text"}, false, {"U", "text"}},
      {{"U"}, true, {"U", std::nullopt}},
      {{"\u3000", " "}, true, {}},
  };
  for (const auto& c : cases) {
    auto got = parse_optional_udid_text_args("pasteboard set", c.values, c.from_input);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expected);
  }
  // The limit is two values when the text is an argument, and one when it comes from elsewhere.
  // The first parameter is the command name that opens the message.
  EXPECT_EQ(parse_optional_udid_text_args("pasteboard set", {"a", "b", "c"}, false).error().message(),
            "pasteboard set accepts either TEXT or UDID TEXT. Quote multi-word text.");
  EXPECT_EQ(parse_optional_udid_text_args("pasteboard set", {"a", "b"}, true).error().message(),
            "pasteboard set accepts at most one positional UDID with --stdin or --file.");
}

TEST(ReadTextInput, ExactlyOneSource) {
  const std::string message = "Specify exactly one input source: text argument, --stdin, or --file.";
  EXPECT_EQ(read_text_input(std::nullopt, false, std::nullopt).error().message(), message);
  EXPECT_EQ(read_text_input("x", true, std::nullopt).error().message(), message);
  EXPECT_EQ(read_text_input(std::nullopt, true, std::filesystem::path("f")).error().message(), message);
  // Text given as an argument keeps its outer blanks here; trimming belongs to the split of
  // positional values.
  EXPECT_EQ(*read_text_input(" kept ", false, std::nullopt), " kept ");
}

TEST(CameraSourceFromArgs, OneSourceAtMost) {
  // Folds success and failure into one string, so a row can expect either the JSON or the error
  // message.
  const auto source = [](std::optional<std::string> file, ThreeStateText webcam, bool placeholder) {
    auto got = camera_source_from_args(file, webcam, placeholder);
    return got.ok() ? got->dump() : got.error().message();
  };
  EXPECT_EQ(source(std::nullopt, std::nullopt, false), R"({"arg":null,"kind":"placeholder"})");
  EXPECT_EQ(source(std::nullopt, std::nullopt, true), R"({"arg":null,"kind":"placeholder"})");
  // The webcam option has three states: absent, given without a value, and given with one. A blank
  // value counts as none, so arg is null in both of these rows, and " cam-2 " is trimmed.
  EXPECT_EQ(source(std::nullopt, OptionalValueOption{}, false), R"({"arg":null,"kind":"webcam"})");
  EXPECT_EQ(source(std::nullopt, OptionalValueOption{"  "}, false), R"({"arg":null,"kind":"webcam"})");
  EXPECT_EQ(source(std::nullopt, OptionalValueOption{" cam-2 "}, false), R"({"arg":"cam-2","kind":"webcam"})");
  // The kind follows from the file itself: .png gives an image and .mp4 a video. The path is
  // trimmed first.
  EXPECT_EQ(source(" /tmp/a.png ", std::nullopt, false), R"({"arg":"/tmp/a.png","kind":"image"})");
  EXPECT_EQ(source("/tmp/a.mp4", std::nullopt, false), R"({"arg":"/tmp/a.mp4","kind":"video"})");
  const std::string choose = "Choose only one camera source: --file, --webcam, or --placeholder.";
  EXPECT_EQ(source("a.png", std::nullopt, true), choose);
  // A webcam option without a value still counts as a chosen source, so it clashes with the
  // placeholder.
  EXPECT_EQ(source(std::nullopt, OptionalValueOption{}, true), choose);
}

TEST(PlainDecimal, NoExponentNoWholeFraction) {
  // 1e21 and 1.5e-7 are sizes that common number formatting writes with an exponent; here all
  // their digits are spelled out. A whole value such as 30.0 loses its fraction.
  const std::pair<double, std::string_view> cases[] = {
      {30.0, "30"}, {0.5, "0.5"}, {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {-2.25, "-2.25"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_decimal(value), text) << value;
}

}  // namespace
}  // namespace kelmora
