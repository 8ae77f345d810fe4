/*
 * Tests the process settings, which are published as whole snapshots, and the readers that turn
 * their text into flags and bounded numbers. Each test that uses the shared settings first
 * replaces them through reset_for_tests, so nothing carries over from the one before. The reader
 * tests run one table of texts through several rules side by side, which shows where the rules
 * differ. The parsers are also tested directly on text, without any settings.
 */
#include "env/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>

namespace kelmora::env {
namespace {

TEST(Settings, SetAllPublishesEveryValueInOneSnapshot) {
  reset_for_tests({{"KELMORA_A", "0"}, {"KELMORA_B", "0"}, {"OTHER", "kept"}});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto values = snapshot();
      // Both keys are written with the same text in one set_all, so a difference within one
      // snapshot means a half-applied update was visible.
      if (values->at("KELMORA_A") != values->at("KELMORA_B")) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // The writes go on until the reader has judged enough snapshots taken among them, however
  // little of a core it gets beside the writer.
  constexpr int kReads = 200;
  int written = 0;
  // Makes at least 2000 writes and then goes on until the reader has 200 reads. The cap of a
  // million ends the loop even if the reader never gets to run, and the check on reads then fails
  // instead of hanging.
  while (written < 2000 || (reads.load() < kReads && written < 1'000'000)) {
    auto text = std::to_string(++written);
    set_all({{"KELMORA_A", text}, {"KELMORA_B", text}});
  }
  // The reader loops until it sees this flag, so it must be set before the join.
  done.store(true);
  reader.join();
  EXPECT_GE(reads.load(), kReads);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(get("KELMORA_A"), std::to_string(written));
  EXPECT_EQ(get("KELMORA_B"), std::to_string(written));
  EXPECT_EQ(get("OTHER"), "kept");
}

TEST(Settings, ChildEnvironmentAppliesOverridesToTheSnapshot) {
  reset_for_tests({{"KELMORA_A", "1"}, {"KELMORA_GONE", "x"}});
  // An override with a value adds a variable, and nullopt removes one: KELMORA_GONE is missing
  // from the result though the snapshot has it.
  auto entries = child_environment({{"KELMORA_NEW", "2"}, {"KELMORA_GONE", std::nullopt}});
  EXPECT_EQ(entries, (std::vector<std::string>{"KELMORA_A=1", "KELMORA_NEW=2"}));
}

TEST(SettingReaders, FlagReadsItsWordsWithoutRegardToCase) {
  // Lacks "on", so the row "On" is true under the two other rules and false under this one.
  constexpr std::string_view kTouchWords[] = {"1", "true", "yes"};
  const FlagRule exact{.trim = false};
  const FlagRule touch{.trim = false, .on_words = kTouchWords};
  struct Case {
    std::optional<std::string> value;
    // Expected results for the default rule, which trims, for the rule without trimming, and for
    // the rule with its own words. " yes\t" is therefore on just for the first.
    bool on, on_exact, on_touch;
  } cases[] = {
      {std::nullopt, false, false, false},
      {"", false, false, false},
      {"1", true, true, true},
      {"TRUE", true, true, true},
      {"Yes", true, true, true},
      {"On", true, true, false},
      {" yes\t", true, false, false},
      {"0", false, false, false},
      {"2", false, false, false},
      {"off", false, false, false},
      {"enabled", false, false, false},
      {"yes please", false, false, false},
      {"\xffyes", false, false, false},
  };
  for (const auto& c : cases) {
    Snapshot values{{"OTHER", "1"}};
    if (c.value) values["KELMORA_FLAG"] = *c.value;
    reset_for_tests(values);
    const std::string shown = c.value.value_or("(unset)");
    EXPECT_EQ(flag("KELMORA_FLAG"), c.on) << shown;
    EXPECT_EQ(flag(values, "KELMORA_FLAG", exact), c.on_exact) << shown;
    EXPECT_EQ(flag("KELMORA_FLAG", touch), c.on_touch) << shown;
  }
}

TEST(SettingReaders, ClampedNumberKeepsTheCallersDefaultAndRange) {
  // One text, three number forms. "4294967296" does not fit 32 bits: the default form rejects it
  // and gives the fallback 30, while the two others go to the upper bound 240. "-5" is no number
  // to the unsigned forms, hence 30, but a leading integer of -5 is raised to 15. "45fps" is
  // accepted by the leading form alone.
  struct Case {
    std::optional<std::string> value;
    std::uint32_t unsigned_32;  // fallback 30, range 15..240
    std::uint32_t unsigned_any;
    std::uint32_t leading_integer;
  } cases[] = {
      {std::nullopt, 30, 30, 30},
      {"", 30, 30, 30},
      {"60", 60, 60, 60},
      {"+45", 45, 45, 45},
      {"+", 30, 30, 30},
      {"10", 15, 15, 15},
      {"0", 15, 15, 15},
      {"500", 240, 240, 240},
      {"4294967295", 240, 240, 240},
      {"4294967296", 30, 240, 240},                // past 32 bits
      {"99999999999999999999999", 30, 240, 240},   // past 64 bits
      {"-5", 30, 30, 15},
      {"-99999999999999999999999", 30, 30, 15},
      {" 30", 30, 30, 30},
      {"\t 50", 30, 30, 50},
      {"30.0", 30, 30, 30},
      {"45fps", 30, 30, 45},
      {"fast", 30, 30, 30},
      {"--5", 30, 30, 30},
      {"\xff", 30, 30, 30},
  };
  for (const auto& c : cases) {
    Snapshot values;
    if (c.value) values["KELMORA_RATE"] = *c.value;
    reset_for_tests(values);
    const std::string shown = c.value.value_or("(unset)");
    EXPECT_EQ(clamped_number("KELMORA_RATE", 30, 15, 240), c.unsigned_32) << shown;
    EXPECT_EQ(clamped_number("KELMORA_RATE", 30, 15, 240, NumberForm::unsigned_any), c.unsigned_any) << shown;
    EXPECT_EQ(clamped_number(values, "KELMORA_RATE", 30, 15, 240, NumberForm::leading_integer), c.leading_integer)
        << shown;
  }
  reset_for_tests({});
  // With nothing set, the fallback 5 lies below the range 10 to 20 and comes back as 10.
  EXPECT_EQ(clamped_number("KELMORA_RATE", 5, 10, 20), 10u) << "the fallback is clamped as well";
}

TEST(SettingReaders, ParsersReportTheNumberOrNone) {
  EXPECT_EQ(parse_unsigned_decimal("007"), 7u);
  // This is 2^64, one past the largest value: overflow saturates and is not reported as a failure,
  // unlike stray spaces.
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_unsigned_decimal(" 1"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("1 "), std::nullopt);
  EXPECT_EQ(parse_leading_integer("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_leading_integer("9223372036854775808"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_leading_integer("  -12abc"), -12);
  // Leading spaces are skipped, but a sign must be followed directly by a digit.
  EXPECT_EQ(parse_leading_integer("- 1"), std::nullopt);
}

}  // namespace
}  // namespace kelmora::env
