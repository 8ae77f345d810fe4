/*
 * Checks the state document built from one device's JSON and a given current time. One device has
 * well-formed fields, the other has wrong types, and the second must give defaults rather than an
 * error.
 */
#include "api/routes/simulators.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

using Json = nlohmann::json;

TEST(Simulators, StateDocument) {
  const Json value = {{"udid", "U"}, {"isBooted", true},
                      {"privateDisplay", {{"displayReady", true}, {"displayStatus", "Ready"}, {"frameSequence", 7}, {"lastFrameAt", 1000}}}};
  auto doc = device_state_document("U", value, 1500);
  EXPECT_EQ(doc["booted"], true);
  EXPECT_EQ(doc["displayReady"], true);
  EXPECT_EQ(doc["displayStatus"], "Ready");
  EXPECT_EQ(doc["frameSequence"], 7);
  // The age is now minus the last frame time: 1500 - 1000 = 500. With now at 10 the difference
  // would be negative, so it is held at 0.
  EXPECT_EQ(doc["lastFrameAgeMs"], 500);
  EXPECT_TRUE(doc["foregroundApp"].is_null());
  EXPECT_EQ(doc["simulator"], value);
  EXPECT_EQ(device_state_document("U", value, 10)["lastFrameAgeMs"], 0);  // a frame time in the future

  // The number 1 does not count as a boolean true, and -1 is no valid sequence. Without
  // lastFrameAt the age is null, not 0, which would mean a fresh frame.
  const Json odd = {{"isBooted", 1}, {"privateDisplay", {{"displayStatus", 3}, {"frameSequence", -1}}}};
  auto defaults = device_state_document("u", odd, 5);
  EXPECT_EQ(defaults["booted"], false);
  EXPECT_EQ(defaults["displayStatus"], "Unknown");
  EXPECT_EQ(defaults["frameSequence"], 0);
  EXPECT_TRUE(defaults["lastFrameAgeMs"].is_null());
  // Keys in ascending byte order.
  EXPECT_EQ(kelmora::json::dump(defaults).substr(0, 10), R"({"booted":)");
}

}  // namespace
}  // namespace kelmora::api::routes
