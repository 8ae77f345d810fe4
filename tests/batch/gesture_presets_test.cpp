/*
 * Checks the table that turns a gesture preset's name into start and end points, as fractions of
 * the screen, with a default duration. A successful lookup is compared point by point through
 * expect_near(), and an unknown name must give a bad-request error quoting it.
 */
#include "batch/gesture_presets.hpp"

#include <gtest/gtest.h>

namespace kelmora::batch {
namespace {

// Coordinates are compared with a tolerance because they come from floating-point arithmetic; the
// duration is a whole number and must be exact.
void expect_near(const GestureCoordinates& got, const GestureCoordinates& want, const char* what) {
  EXPECT_NEAR(got.start_x, want.start_x, 1e-12) << what;
  EXPECT_NEAR(got.start_y, want.start_y, 1e-12) << what;
  EXPECT_NEAR(got.end_x, want.end_x, 1e-12) << what;
  EXPECT_NEAR(got.end_y, want.end_y, 1e-12) << what;
  EXPECT_EQ(got.default_duration_ms, want.default_duration_ms) << what;
}

// A scroll runs from 0.5 - delta / 2 to 0.5 + delta / 2, or the reverse. Without a delta the span
// is 0.45: 0.275 to 0.725. A delta of 2.0 is cut to 0.95, giving 0.025 to 0.975, and 0.01 is
// raised to 0.05.
TEST(GesturePresets, ScrollsSpanTheMiddleOverTheClampedDeltaAndSwipesIgnoreIt) {
  struct Case {
    const char* preset;
    std::optional<double> delta;
    GestureCoordinates want;
  } cases[] = {
      {"scroll-up", std::nullopt, {0.5, 0.275, 0.5, 0.725, 500}},
      {"scroll-up", 2.0, {0.5, 0.025, 0.5, 0.975, 500}},
      {"scroll-up", 0.01, {0.5, 0.475, 0.5, 0.525, 500}},
      {"scroll-down", std::nullopt, {0.5, 0.725, 0.5, 0.275, 500}},
      {"scroll-left", 0.5, {0.25, 0.5, 0.75, 0.5, 500}},
      {"scroll-right", 0.5, {0.75, 0.5, 0.25, 0.5, 500}},
      {"swipe-from-top-edge", 0.1, {0.5, 0.02, 0.5, 0.98, 300}},
      {"swipe-from-left-edge", 0.9, {0.02, 0.5, 0.98, 0.5, 300}},
      {"swipe-from-right-edge", std::nullopt, {0.98, 0.5, 0.02, 0.5, 300}},
      {"swipe-from-bottom-edge", std::nullopt, {0.5, 0.98, 0.5, 0.02, 300}},
  };
  for (const auto& c : cases) {
    auto got = normalized_gesture_coordinates(c.preset, c.delta);
    ASSERT_TRUE(got.ok()) << c.preset;
    expect_near(*got, c.want, c.preset);
  }
}

TEST(GesturePresets, NamesMatchExactly) {
  for (const char* preset : {"Scroll-up", "scroll-up ", "", "swipe-from-top"}) {
    auto got = normalized_gesture_coordinates(preset, std::nullopt);
    ASSERT_FALSE(got.ok()) << preset;
    EXPECT_EQ(got.error(), error::AppError::bad_request(std::string("Unsupported gesture preset `") + preset + "`."));
  }
}

}  // namespace
}  // namespace kelmora::batch
