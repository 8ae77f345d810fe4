// Rotation by quarter turns (the window commands, the wait for the display to show it) and the
// device-chrome profile of an emulator's display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "android/bridge_fixture.hpp"
#include "android/rotation.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;
using ::testing::ElementsAre;
using testing::RunningEmulator;

// These two commands prepare the display so that a locked rotation takes effect; the tests treat
// their failure as harmless, unlike that of the lock.
const std::string kIgnore = "-s emulator-5554 shell cmd window set-ignore-orientation-request -d 0 true";
const std::string kFixed = "-s emulator-5554 shell cmd window fixed-to-user-rotation -d 0 enabled";
// Ends with a blank because each use appends the target rotation, a digit from 0 to 3.
const std::string kLock = "-s emulator-5554 shell cmd window user-rotation -d 0 lock ";

// The scripted answers are keyed by arguments joined with blanks, while the command log joins them
// with bars; this turns the first form into the second.
std::string logged(const std::string& args) {
  std::string out = args;
  std::replace(out.begin(), out.end(), ' ', '|');
  return out;
}

TEST(AndroidRotation, TargetIsModuloFour) {
  EXPECT_EQ(rotation_target(0, -1), 3);
  EXPECT_EQ(rotation_target(3, 1), 0);
  EXPECT_EQ(rotation_target(1, 1), 2);
  // 2 − 7 = −5, and C++ gives −5 % 4 = −1, so the remainder has to be lifted by 4 to reach 3.
  EXPECT_EQ(rotation_target(2, -7), 3);
  EXPECT_EQ(rotation_target(0, std::numeric_limits<std::int16_t>::min()), 0);
  // 1 + 32767 = 32768 does not fit 16 bits, so the sum needs a wider type; 32768 is a multiple of
  // 4 and gives 0.
  EXPECT_EQ(rotation_target(1, std::numeric_limits<std::int16_t>::max()), 0);
}

// The display reports the locked rotation from the second read on.
TEST(AndroidRotation, LocksTheTargetAndWaitsForTheDisplay) {
  RunningEmulator emulator;
  int reads = 0;
  std::uint16_t shown = 0;
  emulator.metrics = [&](const std::string&) {
    AndroidDisplayMetrics m;
    m.width = 1080;
    m.height = 2400;
    // The first read yields 0, the starting point for the target: one turn back from 0 is 3. Later
    // reads yield `shown`, which is 3 by the time the bridge is used.
    m.rotation = reads++ == 0 ? 0 : shown;
    return error::AppResult<AndroidDisplayMetrics>(m);
  };
  // Preparing commands that fail do not stop the rotation.
  emulator.adb({{kIgnore, {"", "unknown command", 1}}, {kFixed, {"", "unknown command", 1}}, {kLock + "3", {""}}});
  shown = 3;
  const AndroidBridge bridge = emulator.bridge();
  EXPECT_THAT(bridge.rotate_by_quarter_turns("android:Pixel", -1), IsOk());
  EXPECT_THAT(emulator.commands(), ElementsAre(logged(kIgnore), logged(kFixed), logged(kLock + "3")));
  // One read finds the current rotation and a single poll sees the target, so the wait stops at
  // the first match.
  EXPECT_EQ(reads, 2);
  EXPECT_GE(emulator.forgotten, 3) << "dropped before the first read, after the lock and before each poll";

  // A failed first read counts as rotation 0.
  reads = 0;
  emulator.metrics = [&](const std::string&) -> error::AppResult<AndroidDisplayMetrics> {
    if (reads++ == 0) return AppError::native("no display");
    AndroidDisplayMetrics m;
    m.rotation = 1;
    return m;
  };
  emulator.adb({{kIgnore, {""}}, {kFixed, {""}}, {kLock + "1", {""}}});
  EXPECT_THAT(bridge.rotate_by_quarter_turns("android:Pixel", 1), IsOk());
  EXPECT_EQ(emulator.commands().back(), logged(kLock + "1"));

  // The metrics above now report rotation 1, so one more turn aims at 2. Here the lock itself
  // fails, and that ends the call with adb's error.
  emulator.adb({{kIgnore, {""}}, {kFixed, {""}}, {kLock + "2", {"", "lock refused", 1}}});
  EXPECT_THAT(bridge.rotate_by_quarter_turns("android:Pixel", 1), HasError(AppError::Kind::Native, "adb failed: lock refused"));
  EXPECT_THAT(bridge.rotate_by_quarter_turns("android:Other", 1),
              HasError(AppError::Kind::Native, "Android emulator `Other` is not running."));
}

TEST(AndroidRotation, ARotationThatNeverShowsIsNoErrorAfterTheWait) {
  RunningEmulator emulator;
  emulator.adb({{kIgnore, {""}}, {kFixed, {""}}, {kLock + "1", {""}}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(emulator.bridge().rotate_by_quarter_turns("android:Pixel", 1), IsOk());
  // The display stays where it was although the lock was accepted. The call keeps polling for at
  // least 4 s and then still succeeds, so a caller cannot take success as proof that the display
  // turned.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_GT(emulator.forgotten, 3) << "dropped before every poll";
}

TEST(AndroidChromeProfile, TheScreenWithoutBezel) {
  AndroidDisplayMetrics m;
  m.width = 1080;
  m.height = 2400;
  m.top_left_radius = 88;
  m.top_right_radius = 88;
  m.bottom_right_radius = 90;
  m.bottom_left_radius = 90;
  // `cornerRadius` is the largest of the four radii, here 90 out of 88 and 90. With no bezel the
  // screen starts at 0,0 and the total size equals the screen size.
  EXPECT_EQ(kelmora::json::dump(chrome_profile_value(m)),
            R"({"cornerRadii":{"bottomLeft":90.0,"bottomRight":90.0,"topLeft":88.0,"topRight":88.0},)"
            R"("cornerRadius":90.0,"hasScreenMask":false,"screenHeight":2400.0,"screenWidth":1080.0,"screenX":0,)"
            R"("screenY":0,"totalHeight":2400.0,"totalWidth":1080.0})");
  // JSON has no NaN or infinity, so such values become null. The largest radius skips them: the
  // bottom left one still gives 90, and only when all four are NaN is `cornerRadius` null too.
  m.bottom_right_radius = std::nan("");
  m.width = std::numeric_limits<double>::infinity();
  const auto odd = chrome_profile_value(m);
  EXPECT_EQ(odd["cornerRadius"], 90.0);
  EXPECT_TRUE(odd["cornerRadii"]["bottomRight"].is_null());
  EXPECT_TRUE(odd["totalWidth"].is_null());
  m.top_left_radius = m.top_right_radius = m.bottom_left_radius = std::nan("");
  EXPECT_TRUE(chrome_profile_value(m)["cornerRadius"].is_null());

  RunningEmulator emulator;
  emulator.adb({});
  auto profile = emulator.bridge().chrome_profile("android:Pixel");
  ASSERT_THAT(profile, IsOk());
  EXPECT_EQ((*profile)["screenWidth"], 1080.0);
  // A failed metrics read comes through as it is; no profile with made-up sizes takes its place.
  emulator.metrics = [](const std::string&) -> error::AppResult<AndroidDisplayMetrics> { return AppError::native("gone"); };
  EXPECT_THAT(emulator.bridge().chrome_profile("android:Pixel"), HasError(AppError::Kind::Native, "gone"));
}

}  // namespace
}  // namespace kelmora::android
