// Drags and taps over a recording touch device.
#include "control/scroll_input.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kelmora::api::routes {
namespace {

class RecordingDevice final : public TouchDevice {
 public:
  bool tvos = false;
  int fail_at = -1;  // the touch call (0-based) that fails
  std::vector<std::string> calls;

  bool is_tvos() override { return tvos; }
  error::AppResult<void> send_key(std::uint16_t usage) override {
    calls.push_back("key " + std::to_string(usage));
    return {};
  }
  error::AppResult<void> open() override {
    calls.push_back("open");
    return {};
  }
  error::AppResult<void> touch(std::string_view phase, double x, double y) override {
    std::ostringstream line;
    line << phase << " " << x << "," << y;
    calls.push_back(line.str());
    if (touches_++ == fail_at) return error::AppError::native("touch failed");
    return {};
  }
  void close() override { calls.push_back("close"); }
  void pause(std::chrono::milliseconds span) override { calls.push_back("pause " + std::to_string(span.count())); }

 private:
  int touches_ = 0;
};

TEST(ScrollInput, PlaysBeganEvenMovesWithPausesAndEnded) {
  RecordingDevice device;
  ASSERT_TRUE(run_scroll_input(device, {0.5, 0.2}, {0.5, 0.8}, 350, 12).ok());
  ASSERT_EQ(device.calls.size(), 1 + 1 + 11 * 2 + 1 + 1u);
  EXPECT_EQ(device.calls[1], "began 0.5,0.2");
  EXPECT_EQ(device.calls[2], "moved 0.5,0.25");
  EXPECT_EQ(device.calls[3], "pause 29");
  EXPECT_EQ(device.calls[22], "moved 0.5,0.75");
  EXPECT_EQ(device.calls[24], "ended 0.5,0.8");
  EXPECT_EQ(device.calls.back(), "close");

  RecordingDevice single;
  ASSERT_TRUE(run_scroll_input(single, {0.1, 0.1}, {0.9, 0.9}, 500, 1).ok());
  EXPECT_EQ(single.calls, (std::vector<std::string>{"open", "began 0.1,0.1", "ended 0.9,0.9", "close"}));
}

TEST(ScrollInput, AFailedTouchEndsTheDragAndStillClosesTheSession) {
  RecordingDevice device;
  device.fail_at = 1;  // the first "moved"
  auto result = run_scroll_input(device, {0, 0}, {1, 1}, 300, 3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "touch failed");
  EXPECT_EQ(device.calls, (std::vector<std::string>{"open", "began 0,0", "moved 0.333333,0.333333", "close"}));
}

TEST(ScrollInput, AppleTvGetsOneRemoteKey) {
  struct Case {
    NormalizedPoint from, to;
    std::string key;
  };
  for (const auto& c : {Case{{0.5, 0.5}, {0.5, 0.9}, "key 81"}, Case{{0.5, 0.5}, {0.51, 0.52}, "key 40"}}) {
    RecordingDevice device;
    device.tvos = true;
    ASSERT_TRUE(run_scroll_input(device, c.from, c.to, 500, 10).ok());
    EXPECT_EQ(device.calls, std::vector<std::string>{c.key});
  }
}

TEST(NativeTap, BeganHoldEnded) {
  RecordingDevice quick;
  ASSERT_TRUE(run_native_tap(quick, {0.3, 0.4}, 0).ok());
  EXPECT_EQ(quick.calls, (std::vector<std::string>{"open", "began 0.3,0.4", "ended 0.3,0.4", "close"}));

  RecordingDevice held;
  ASSERT_TRUE(run_native_tap(held, {0.3, 0.4}, 250).ok());
  EXPECT_EQ(held.calls[2], "pause 250");

  RecordingDevice failing;
  failing.fail_at = 0;
  EXPECT_FALSE(run_native_tap(failing, {0.3, 0.4}, 250).ok());
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"open", "began 0.3,0.4", "close"}));

  RecordingDevice tv;
  tv.tvos = true;
  ASSERT_TRUE(run_native_tap(tv, {0.3, 0.4}, 250).ok());
  EXPECT_EQ(tv.calls, std::vector<std::string>{"key 40"});
}

}  // namespace
}  // namespace kelmora::api::routes
