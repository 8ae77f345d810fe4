/*
 * Checks how encode latencies become a load verdict. Each measure() call takes a start, an end and
 * a budget in microseconds and updates the counters and the average; overload_verdict judges the
 * average as a percentage of the budget together with the two run lengths.
 */
#include "native/encoder/encoder_load.hpp"

#include <gtest/gtest.h>


namespace kelmora::native::encoder {
namespace {

TEST(EncoderLoad, OverloadVerdictTable) {
  struct Case {
    double average;
    std::uint64_t over, strained;
    std::string_view state, reason;
    bool overloaded;
  };
  // Three frames in a row over budget decide before the average does, as the 150.0 row shows. The
  // rows around 85 and the runs of 2 and 3 mark the limits.
  const Case cases[] = {
      {105.0, 0, 0, "overloaded", "average-latency-over-budget", true},
      {150.0, 3, 0, "overloaded", "consecutive-frames-over-budget", true},
      {60.0, 3, 0, "overloaded", "consecutive-frames-over-budget", true},
      {85.0, 2, 0, "strained", "average-latency-near-budget", false},
      {84.9, 0, 3, "strained", "consecutive-frames-near-budget", false},
      {84.9, 2, 2, "nominal", "within-budget", false},
      {0.0, 0, 0, "nominal", "within-budget", false},
  };
  for (const Case& c : cases) {
    auto v = overload_verdict(c.average, c.over, c.strained);
    EXPECT_EQ(v.state, c.state) << c.average << " " << c.over << " " << c.strained;
    EXPECT_EQ(v.reason, c.reason) << c.average << " " << c.over << " " << c.strained;
    EXPECT_EQ(v.overloaded, c.overloaded);
  }
}

TEST(EncoderLoad, ThreeFramesOverBudgetMakeOneOverloadEvent) {
  EncoderLoad load;
  // 135,000 µs is 101.25% of the budget, below the 105% row of the table, so the overload must
  // come from the third frame in a row.
  for (int i = 0; i < 3; ++i) load.measure(1'000'000, 1'135'000, 133'332);
  EXPECT_TRUE(load.was_overloaded);
  EXPECT_EQ(load.overload_events, 1u);
  EXPECT_EQ(load.consecutive_over_budget, 3u);
  EXPECT_NEAR(load.average_latency_us * 100.0 / 133'332, 101.25, 0.01);
  // The event counts the change into overload, so a fourth slow frame adds none.
  load.measure(1'000'000, 1'135'000, 133'332);
  EXPECT_EQ(load.overload_events, 1u);
  EXPECT_EQ(load.over_budget_frames, 4u);
  load.measure(1'000'000, 1'010'000, 133'332);  // back within budget
  EXPECT_EQ(load.consecutive_over_budget, 0u);
  EXPECT_EQ(load.peak_latency_us, 135'000u);
}

TEST(EncoderLoad, OneSlowFrameOnAFreshEncoderIsOverloaded) {
  EncoderLoad load;
  // 140,000 / 133,332 is just over 105%, and the first sample sets the average at once, so one
  // frame is enough.
  load.measure(0, 140'000, 133'332);
  EXPECT_TRUE(load.was_overloaded);
  EXPECT_EQ(load.overload_events, 1u);
  EncoderLoad local;
  local.measure(0, 8'400, 8'333);
  EXPECT_EQ(local.over_budget_frames, 1u);
  EncoderLoad backwards;
  // An end before the start must give 0, not a wrapped unsigned difference.
  backwards.measure(500, 100, 8'333);
  EXPECT_EQ(backwards.latest_latency_us, 0u);
}

}  // namespace
}  // namespace kelmora::native::encoder
