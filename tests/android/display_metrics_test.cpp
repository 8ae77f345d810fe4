// Reading a running emulator's display from `dumpsys display` and `wm size`: the markers and
// their fallbacks, the one-second cache per serial, and the rectangle JSON.
#include "android/display_metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "android/bridge.hpp"
#include "android/fake_sdk.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using kelmora::testing::HasError;
using testing::FakeSdk;

// Only size and rotation are compared, so corner radii need checks of their own. The matcher reads
// plain fields, so a parse result has to be dereferenced or unwrapped before it is passed in.
MATCHER_P3(Display, width, height, rotation, "") {
  return arg.width == width && arg.height == height && arg.rotation == rotation;
}

TEST(AndroidDisplayText, NamedValuesAndRotationTokens) {
  // A value runs from its marker to the closing bracket and is trimmed. A missing marker gives
  // nullopt while a marker with nothing after it gives an empty string, so a caller can tell the
  // two apart.
  EXPECT_EQ(parse_named_value("RoundedCorner{position=TopLeft, radius=88.5}", "radius="), "88.5");
  EXPECT_EQ(parse_named_value("[a= x ]", "a="), "x");
  EXPECT_EQ(parse_named_value("a=1", "b="), std::nullopt);
  EXPECT_EQ(parse_named_value("key=", "key="), "");

  // Leading spaces are skipped, text after the digits is ignored, and the number wraps modulo 4: 5
  // gives 1, and 65535 = 4 * 16383 + 3 gives 3. 70000 does not fit in 16 bits and is rejected; cut
  // down to 4464 it would have passed as rotation 0.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> tokens = {
      {"1", 1}, {" 3}", 3}, {"2, app 1080", 2}, {"5", 1}, {"65535", 3}, {"70000", std::nullopt},
      {"ROTATION_90", std::nullopt}, {"", std::nullopt}};
  for (const auto& [token, rotation] : tokens) EXPECT_EQ(parse_rotation_token(token), rotation) << token;
}

TEST(AndroidDisplayDump, SizeRotationAndCornersFromTheirMarkers) {
  // The override line: the last ", app " and the last ", rotation " count.
  auto override_line = parse_display_dump(
      "Display Devices: size=1\n"
      "  mOverrideDisplayInfo=DisplayInfo{\"Built-in\", app 1 x 1, real 1080 x 2400, rotation 0, app 1080 x 2400, "
      "density 420, rotation 1}\r\n"
      "  mCurrentOrientation=3\n");
  // Must be an ASSERT: dereferencing an empty optional in the next check would be undefined
  // behaviour.
  ASSERT_TRUE(override_line);
  // `app 1 x 1` and `rotation 0` lose to the later pair on the same line, and the orientation 3
  // below is not used once the override line has given 1.
  EXPECT_THAT(*override_line, Display(1080, 2400, 1));

  // No override line: the orientation line and the logical frame.
  auto frame = parse_display_dump(
      "mViewports=[DisplayViewport{type=INTERNAL, orientation=3, logicalFrame=Rect(0, 0 - 1080, 2400), "
      "physicalFrame=Rect(0, 0 - 1080, 2400)}]\n"
      "  mCurrentOrientation=3\n");
  ASSERT_TRUE(frame);
  // The frame reads left, top - right, bottom, so with an origin of 0, 0 the second pair is the
  // size.
  EXPECT_THAT(*frame, Display(1080, 2400, 3));

  // Corners: a later piece for a position wins; other positions and unreadable radii are ignored.
  auto corners = parse_display_dump(
      "roundedCorners RoundedCorners{[RoundedCorner{position=TopLeft, radius=0.0, center=Point(0, 0)}, "
      "RoundedCorner{position=TopLeft, radius=88.5, center=Point(88, 88)}, RoundedCorner{position=Center, radius=5}, "
      "RoundedCorner{position=BottomRight, radius=big}, RoundedCorner{position=BottomLeft, radius=40}]}\n"
      "logicalFrame=Rect(0, 0 - 720, 1280)\n");
  ASSERT_TRUE(corners);
  EXPECT_EQ(corners->top_left_radius, 88.5);
  // Zero covers both a corner the dump never mentions, as here, and a radius that does not parse,
  // such as `big` below.
  EXPECT_EQ(corners->top_right_radius, 0);
  EXPECT_EQ(corners->bottom_right_radius, 0);
  EXPECT_EQ(corners->bottom_left_radius, 40);

  // Unreadable size sources.
  EXPECT_FALSE(parse_display_dump("mOverrideDisplayInfo=DisplayInfo{app 1080 by 2400}\nlogicalFrame=Rect(0, 0 - w, 2400)\n"));
  // Without a size source there is no value at all, rather than a 0 x 0 display.
  EXPECT_FALSE(parse_display_dump(""));
}

TEST(AndroidDisplayDump, WindowManagerSize) {
  auto size = parse_window_manager_size("Physical size: 1080x2400\nOverride size: 720x1280\n");
  ASSERT_TRUE(size);
  // The physical size wins over the override size, and rotation is 0 because this output carries
  // none.
  EXPECT_THAT(*size, Display(1080, 2400, 0));
  EXPECT_FALSE(parse_window_manager_size("Physical size: unknown\n"));
  // Both sides of the `x` must be numbers; a readable width alone is not enough.
  EXPECT_FALSE(parse_window_manager_size("1080xwide"));
}

TEST(AndroidFrameValue, NumbersOrNull) {
  // JSON has no infinity, so a non-finite number becomes null while its key stays in the object.
  EXPECT_EQ(kelmora::json::dump(frame_value(1, 2.5, std::numeric_limits<double>::infinity(), 4)),
            R"({"height":4.0,"width":null,"x":1.0,"y":2.5})");
}

// A bridge on a clock the test moves, with caches of its own.
struct MetricsClockedBridge {
  // Has to stay above `bridge`: members are initialized in declaration order, and the clock handed
  // to the bridge reads this field.
  SteadyClock::time_point time = SteadyClock::time_point(std::chrono::hours(1));
  AndroidBridge bridge{options()};
  AndroidBridgeOptions options() {
    AndroidBridgeOptions options;
    // Captures the address of this object, so the struct must stay where it was built; a copy's
    // bridge would still follow the first object's time.
    options.now = [this] { return time; };
    options.display_metrics_cache = std::make_shared<DisplayMetricsCache>();
    return options;
  }
};

TEST(AndroidDisplayMetrics, CachedForUnderOneSecondAndInvalidated) {
  FakeSdk sdk;
  sdk.adb({{"-s emulator-5554 shell dumpsys display", {"logicalFrame=Rect(0, 0 - 1080, 2400)\nmCurrentOrientation=1\n"}}});
  MetricsClockedBridge clocked;
  const auto& bridge = clocked.bridge;
  auto read = [&] { return bridge.display_metrics_for_serial("emulator-5554"); };
  ASSERT_TRUE(read().ok());
  EXPECT_THAT(read().value(), Display(1080, 2400, 1));
  // The entry is now 999 ms old and still served, so the adb count stays at 1 after three reads.
  clocked.time += std::chrono::milliseconds(999);
  ASSERT_TRUE(read().ok());
  EXPECT_EQ(sdk.calls("adb").size(), 1u);
  // At exactly 1000 ms the entry has expired, so the limit itself is already too old.
  clocked.time += std::chrono::milliseconds(1);
  ASSERT_TRUE(read().ok());
  EXPECT_EQ(sdk.calls("adb").size(), 2u);
  // The clock does not move here, so the third adb call can only come from the dropped entry.
  bridge.invalidate_display_metrics_for_serial("emulator-5554");
  ASSERT_TRUE(read().ok());
  EXPECT_EQ(sdk.calls("adb").size(), 3u);
}

TEST(AndroidDisplayMetrics, WindowManagerFallbackAndFailures) {
  FakeSdk sdk;
  sdk.adb({{"-s emulator-5554 shell dumpsys display", {"mCurrentOrientation=2\n"}},
           {"-s emulator-5554 shell wm size", {"Physical size: 1080x2400\n"}},
           {"-s emulator-5556 shell dumpsys display", {"nothing\n"}},
           {"-s emulator-5556 shell wm size", {"", "error: closed", 1}}});
  MetricsClockedBridge clocked;
  auto fallback = clocked.bridge.display_metrics_for_serial("emulator-5554");
  ASSERT_TRUE(fallback.ok());
  // Once the size comes from `wm size`, the rotation is 0 too: the orientation 2 in the dump is
  // not carried over.
  EXPECT_THAT(*fallback, Display(1080, 2400, 0));
  const auto unreported = HasError(AppError::Kind::Native, "Android emulator did not report display metrics.");
  EXPECT_THAT(clocked.bridge.display_metrics_for_serial("emulator-5556"), unreported);
  // This serial has no answers, so `dumpsys` itself fails and its error is returned directly. A
  // failing `wm size`, as for 5556, is instead reported as missing metrics.
  EXPECT_THAT(clocked.bridge.display_metrics_for_serial("emulator-5558"),
              HasError(AppError::Kind::Native, ::testing::StartsWith("adb failed: unexpected")));
  // Failures are not cached.
  EXPECT_THAT(clocked.bridge.display_metrics_for_serial("emulator-5556"), unreported);
  // 2 calls for 5554, 2 for 5556, 1 for 5558, which never gets to `wm size`, and 2 for the
  // repeated 5556 make 7.
  EXPECT_EQ(sdk.calls("adb").size(), 7u);
}

}  // namespace
}  // namespace kelmora::android
