// The stoppable pause: a stop ends it early, whenever the stop comes.
#include "runtime/stoppable_pause.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelmora::runtime {
namespace {

TEST(StoppedSteps, APauseEndsWhenItsTokenStops) {
  std::stop_source source;
  // Stopped from another thread, whenever that runs: before the pause or during it.
  std::thread stopper([&] { source.request_stop(); });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(pause_unless_stopped(std::chrono::minutes(10), source.get_token()));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(5));
  EXPECT_TRUE(pause_unless_stopped(std::chrono::milliseconds(1), std::stop_token()));
}

}  // namespace
}  // namespace kelmora::runtime
