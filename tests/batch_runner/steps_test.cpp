// The sleep step's wait: "ms" first, else "seconds" turned into whole milliseconds, saturated
// and then cut to the longest wait.
#include "batch_runner/steps.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelmora::batch_runner {
namespace {

using batch::BatchStep;

TEST(SleepStep, DurationFromMsOrSeconds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    BatchStep::Sleep sleep;
    std::uint64_t ms;
  };
  const std::vector<Case> cases = {
      {{250, 9.0}, 250},   {{{}, 1.5}, 1500},     {{{}, -2.0}, 0},        {{}, 0},
      {{{}, 0.0015}, 1},   {{{}, nan}, 0},        {{{}, inf}, kMaxSleepMs}, {{{}, 1e300}, kMaxSleepMs},
      {{std::numeric_limits<std::uint64_t>::max(), {}}, kMaxSleepMs},
  };
  for (const auto& c : cases) EXPECT_EQ(sleep_duration_ms(c.sleep), c.ms);
}

}  // namespace
}  // namespace kelmora::batch_runner
