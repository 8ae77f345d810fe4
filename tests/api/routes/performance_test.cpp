#include "api/routes/performance.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace kelmora::api::routes {
namespace {

TEST(PerformanceDisplaySignal, ReadsTheDevicesFrameSequenceAndLastFrame) {
  const std::vector<nlohmann::json> devices = {
      {{"udid", "A"}, {"privateDisplay", {{"frameSequence", 41}, {"lastFrameAt", 1700000000000}}}},
      {{"udid", "B"}, {"privateDisplay", {{"frameSequence", -3}, {"lastFrameAt", 1.5}}}},
      {{"udid", "C"}},
      {{"udid", "D"}, {"privateDisplay", {{"frameSequence", "7"}, {"lastFrameAt", 9}}}},
  };
  struct Case {
    std::string udid;
    std::uint64_t frame_sequence, last_frame_ms;
  };
  const std::vector<Case> cases = {{"A", 41, 1700000000000}, {"B", 0, 0}, {"C", 0, 0}, {"D", 0, 9}, {"missing", 0, 0}};
  for (const auto& c : cases) {
    const auto signal = display_signal_from_devices(devices, c.udid);
    EXPECT_EQ(signal.frame_sequence, c.frame_sequence) << c.udid;
    EXPECT_EQ(signal.last_frame_ms, c.last_frame_ms) << c.udid;
  }
}

}  // namespace
}  // namespace kelmora::api::routes
