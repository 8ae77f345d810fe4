/*
 * Checks how a touch becomes one key of a TV remote. A single movement is judged by its two
 * distances. A sequence is first reduced to a movement, from its anchor to the event that ends it,
 * and then judged the same way, so the distance rules hold for both. Sequences that cannot be read
 * are refused with an error.
 */
#include "control/tvos_remote_keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelmora::control {
namespace {

// Enter needs both distances below 0.03: 0.029 still is Enter, 0.03 already an arrow. Positive dy
// points down.
TEST(TvosRemoteKeys, MovementPicksEnterOrTheArrowOfTheLargerAxis) {
  struct Case {
    double dx, dy;
    std::uint16_t key;
  } cases[] = {
      {0, 0.4, kHidDownArrow},   {0.01, 0.02, kHidEnter},     {0.029, -0.029, kHidEnter}, {0.03, 0, kHidRightArrow},
      {-0.2, 0.1, kHidLeftArrow}, {0, -0.5, kHidUpArrow},     {0.2, -0.2, kHidRightArrow},  // tie: horizontal
      {-0.2, 0.2, kHidLeftArrow},
  };
  for (const auto& c : cases) EXPECT_EQ(tvos_remote_key_for_movement(c.dx, c.dy), c.key) << c.dx << "," << c.dy;
}

std::uint16_t key_of(std::vector<TouchEventPoint> events) {
  auto key = tvos_touch_sequence_key(events);
  EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().message());
  return key.ok() ? *key : 0;
}

TEST(TvosRemoteKeys, TouchSequenceEndsAtTheFirstEndingEvent) {
  EXPECT_EQ(key_of({{"began", 0.2, 0.5}, {"moved", 0.6, 0.5}, {"ended", 0.7, 0.5}}), kHidRightArrow);
  EXPECT_EQ(key_of({{"began", 0.5, 0.5}, {"moved", 0.5, 0.1}}), kHidUpArrow);  // no end: the last point
  // Without an earlier event the ending point is its own anchor, so the movement is zero.
  EXPECT_EQ(key_of({{"ended", 0.4, 0.4}}), kHidEnter);
  // Later events are not looked at once one ends the touch, not even an unknown phase.
  EXPECT_EQ(key_of({{" UP ", 0.5, 0.9}, {"bogus", 0, 0}}), kHidEnter);
  // "down" moves the anchor; points are clamped before use.
  EXPECT_EQ(key_of({{"began", 0.0, 0.0}, {"Down", 0.5, 0.5}, {"cancelled", 0.5, 0.9}}), kHidDownArrow);
  // Clamping turns -3 into 0, leaving a movement of 0.01.
  EXPECT_EQ(key_of({{"began", -3.0, 0.5}, {"ended", 0.01, 0.5}}), kHidEnter);
}

TEST(TvosRemoteKeys, TouchSequenceRefusals) {
  auto none = tvos_touch_sequence_key({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), error::AppError::bad_request("Touch sequence requires events."));
  // The unknown phase comes before the "ended", so it is reached and refuses the whole sequence.
  std::vector<TouchEventPoint> bad = {{"began", 0.5, 0.5}, {"hover", 0.5, 0.5}, {"ended", 0.5, 0.5}};
  auto unknown = tvos_touch_sequence_key(bad);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`.");
}

}  // namespace
}  // namespace kelmora::control
