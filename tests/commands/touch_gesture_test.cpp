// The tap target parse, the preset, pinch and rotation geometry, and the touch actions sent to
// a service (a canned peer on 127.0.0.1). Device-backed roads are covered end to end.
#include <gtest/gtest.h>

#include <cmath>

#include "../service_client/raw_peer.hpp"
#include "commands/gesture_input.hpp"
#include "commands/touch_commands.hpp"
#include "commands/touch_input.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;
using test::CannedPeer;

// Has the 8-4-4-4-12 hexadecimal shape by which the tap parser tells a device from a label. The
// geometry tests use it as a device that cannot be found.
constexpr const char* kUdid = "0A1B2C3D-0000-4000-8000-00000000ABCD";

// No device set with devices in it: every native call fails, so no screen size is known.
struct EmptyDeviceSet {
  // Declared before settings, whose initializer reads its path. Members are destroyed in reverse,
  // so the settings go before the directory they point to.
  testing::TempDir dir;
  testing::ScopedSettings settings{env::Snapshot{{"KELMORA_DEVICE_SET", dir.path().string()}}};
};

// A leading device is taken off first, then the rest is read as two coordinates, an element
// reference or a label. References count from 1 and indexes from 0, so "@e3" gives 2. The largest
// 64-bit count, 18446744073709551615, still fits and gives 18446744073709551614. Words of a label
// are joined by one space after blanks are dropped.
TEST(TapCommandArgsTest, PositionalTargets) {
  using Opt = std::optional<std::string>;
  const struct Case {
    std::vector<std::string> values;
    TapCommandArgs expected;
  } cases[] = {
      {{}, {}},
      {{" 12 ", "34.5"}, {.x = 12, .y = 34.5}},
      {{kUdid, "1e2", "-0"}, {.x = 100, .y = -0.0, .udid = kUdid}},
      {{"android:Pixel_8", "0.5", "0.25"}, {.x = 0.5, .y = 0.25, .udid = "android:Pixel_8"}},
      // The first value names the device only when it is shaped like one.
      {{"0A1B2C3D-0000-4000-8000-00000000ABCZ", "Sign in"}, {.label = "0A1B2C3D-0000-4000-8000-00000000ABCZ Sign in"}},
      {{"General", "", "Settings"}, {.label = "General Settings"}},
      {{kUdid, "Sign in"}, {.label = "Sign in", .udid = kUdid}},
      {{"@e3"}, {.element_index = 2}},
      {{"@e+1"}, {.element_index = 0}},
      {{kUdid, "@e18446744073709551615"}, {.element_index = 18446744073709551614u, .udid = kUdid}},
      // No count, a zero, a second sign or a count beyond 64 bits: a label.
      {{"@e"}, {.label = "@e"}},
      {{"@e0"}, {.label = "@e0"}},
      {{"@e-1"}, {.label = "@e-1"}},
      {{"@e++1"}, {.label = "@e++1"}},
      {{"@e18446744073709551616"}, {.label = "@e18446744073709551616"}},
      // Infinity and not-a-number are words, not numbers.
      {{"inf"}, {.label = "inf"}},
      {{"nan", "inf"}, {.label = "nan inf"}},
      // A lone UDID is a target, not a device.
      {{kUdid}, {.label = Opt(kUdid)}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_tap_command_args(c.values, {}, {}, {}, {});
    ASSERT_TRUE(parsed) << ::testing::PrintToString(c.values) << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << ::testing::PrintToString(c.values);
    // -0.0 equals 0.0, so the comparison above cannot see a lost minus sign; the sign bit can.
    if (parsed->y) EXPECT_EQ(std::signbit(*parsed->y), std::signbit(*c.expected.y));
  }
}

// The selector already names the target, so nothing positional is read as a coordinate or label: "
// 12 " becomes the device "12", trimmed.
TEST(TapCommandArgsTest, SelectorOptionsTakeAtMostTheDevice) {
  auto alone = parse_tap_command_args({}, "login.signIn", {}, {}, {});
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (TapCommandArgs{.id = "login.signIn"}));
  // With a selector option the one value is the device, whatever its shape.
  auto with_device = parse_tap_command_args({" 12 "}, {}, "Sign in", "v", "Button");
  ASSERT_TRUE(with_device);
  EXPECT_EQ(*with_device, (TapCommandArgs{.label = "Sign in", .value = "v", .element_type = "Button", .udid = "12"}));
}

// In each row a number among the values rules out a label, so a half or mixed pair is refused
// instead of being searched for as text. Three values work only when the first is shaped like a
// device, unlike the plain number parser, which takes the first of three as the device whatever it
// looks like.
TEST(TapCommandArgsTest, Refusals) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"12"}, "tap requires both x and y coordinates."},
      {{kUdid, "12"}, "tap requires both x and y coordinates."},
      {{"12", "abc"}, "tap coordinates must be provided as exactly two numeric values."},
      {{"1", "2", "3"}, "tap coordinates must be provided as exactly two numeric values."},
      {{"not-a-device", "0.5", "0.25"}, "tap coordinates must be provided as exactly two numeric values."},
      {{kUdid, "Sign", "1"}, "tap coordinates must be provided as exactly two numeric values."},
  };
  for (const auto& [values, message] : cases) {
    auto parsed = parse_tap_command_args(values, {}, {}, {}, {});
    ASSERT_FALSE(parsed) << ::testing::PrintToString(values);
    EXPECT_EQ(parsed.error().message(), message);
  }
  // Without the selector, "a" and "b" would have been the label "a b".
  auto two = parse_tap_command_args({"a", "b"}, {}, "Sign in", {}, {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "tap accepts at most one positional UDID when selector flags are used.");
}

// Compares within 1e-12, because sums such as 0.5 + 0.1 are rounded in binary. The text in where
// tells which table row or frame failed.
void expect_point(TouchPoint got, TouchPoint want, const std::string& where) {
  EXPECT_NEAR(got.first, want.first, 1e-12) << where;
  EXPECT_NEAR(got.second, want.second, 1e-12) << where;
}

TEST(GestureGeometryTest, NormalizedPresets) {
  const struct Case {
    std::string preset;
    std::optional<double> delta;
    TouchPoint start, end;
    std::uint64_t duration_ms;
  } cases[] = {
      {"scroll-up", {}, {0.5, 0.625}, {0.5, 0.375}, 500},
      {"scroll-up", 0.5, {0.5, 0.75}, {0.5, 0.25}, 500},
      {"scroll-down", {}, {0.5, 0.375}, {0.5, 0.625}, 500},
      {"scroll-left", {}, {0.625, 0.5}, {0.375, 0.5}, 500},
      {"scroll-right", 0.2, {0.4, 0.5}, {0.6, 0.5}, 500},
      {"swipe-from-top-edge", {}, {0.5, 0.02}, {0.5, 0.98}, 300},
      {"swipe-from-bottom-edge", {}, {0.5, 0.98}, {0.5, 0.02}, 300},
      {"swipe-from-left-edge", {}, {0.02, 0.5}, {0.98, 0.5}, 300},
      {"swipe-from-right-edge", {}, {0.98, 0.5}, {0.02, 0.5}, 300},
      {"scroll-down", 1.0, {0.5, 0}, {0.5, 1}, 500},
  };
  // Normalized presets must work without a screen size, so a device set with no devices is enough
  // here.
  EmptyDeviceSet none;
  for (const auto& c : cases) {
    auto points = gesture_coordinates(kUdid, c.preset, {}, {}, c.delta, true);
    ASSERT_TRUE(points.ok()) << c.preset << ": " << points.error().message();
    expect_point(points->start, c.start, c.preset);
    expect_point(points->end, c.end, c.preset);
    EXPECT_EQ(points->default_duration_ms, c.duration_ms) << c.preset;
  }
}

TEST(GestureGeometryTest, PresetRefusals) {
  EmptyDeviceSet none;
  // Names match whole and with exact case: "swipe-from-top" is only the start of a real preset and
  // is refused.
  for (const std::string preset : {"Scroll-Up", "scroll", "", "swipe-from-top"}) {
    auto points = gesture_coordinates(kUdid, preset, {}, {}, {}, true);
    ASSERT_FALSE(points.ok());
    EXPECT_EQ(points.error().message(), "Unsupported gesture preset `" + preset + "`.");
  }
  // A span beyond the screen puts the start point below 0.
  auto beyond = gesture_coordinates(kUdid, "scroll-down", {}, {}, 1.5, true);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "Touch coordinates must be finite non-negative numbers.");
  // In points, a device without a known size is refused rather than touched in a corner.
  auto unknown = gesture_coordinates(kUdid, "scroll-up", {}, {}, {}, false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "screen size unknown; pass --normalized or --screen-width/--screen-height");
  // The screen options then stand in for the size.
  auto given = gesture_coordinates(kUdid, "swipe-from-left-edge", 400.0, 800.0, {}, false);
  // The result is a fraction of the screen even when the request is in points. On a width of 400
  // the start lies at 0.05, which is 20 points from the edge, and not at the 0.02 of the
  // normalized preset.
  ASSERT_TRUE(given.ok()) << given.error().message();
  expect_point(given->start, {0.05, 0.5}, "left edge");
  expect_point(given->end, {0.95, 0.5}, "left edge");
  // A width of 0 counts as no size, even though the height is usable.
  auto empty = gesture_coordinates(kUdid, "scroll-up", 0.0, 800.0, {}, false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "screen size unknown; pass --normalized or --screen-width/--screen-height");
}

// Both fingers lie at half the distance on either side of the centre, and the distance changes
// evenly from frame to frame. Without a given centre it is 0.5, 0.5.
TEST(GestureGeometryTest, PinchFrames) {
  EmptyDeviceSet none;
  // Normalized: distances 0.4 → 0.2 over 3 frames, fingers on a horizontal or vertical line.
  auto flat = pinch_frames(kUdid, {}, {}, 0.4, 0.2, 0, true, 3);
  ASSERT_TRUE(flat.ok()) << flat.error().message();
  ASSERT_EQ(flat->size(), 3u);
  // Half of the distances 0.4, 0.3 and 0.2.
  const double half[] = {0.2, 0.15, 0.1};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = (*flat)[i];
    expect_point({f.x1, f.y1}, {0.5 - half[i], 0.5}, "flat " + std::to_string(i));
    expect_point({f.x2, f.y2}, {0.5 + half[i], 0.5}, "flat " + std::to_string(i));
  }
  // At 90 degrees the pair is vertical: x stays at the centre's 0.3 in both fingers, and y1 + y2
  // stays at twice 0.6, or 1.2, while the gap grows to 0.4.
  auto upright = pinch_frames(kUdid, 0.3, 0.6, 0.2, 0.4, 90, true, 12);
  ASSERT_TRUE(upright.ok()) << upright.error().message();
  ASSERT_EQ(upright->size(), 12u);
  for (const auto& f : *upright) {
    EXPECT_NEAR(f.x1, 0.3, 1e-12);
    EXPECT_NEAR(f.x2, 0.3, 1e-12);
    EXPECT_NEAR(f.y1 + f.y2, 1.2, 1e-12);
  }
  EXPECT_NEAR(upright->back().y2 - upright->back().y1, 0.4, 1e-12);
  // Fewer than 3 steps: the start and the end distance only.
  auto two = pinch_frames(kUdid, {}, {}, 0.4, 0.2, 0, true, 1);
  ASSERT_TRUE(two.ok());
  // One step still gives two frames, as a pinch needs a start and an end.
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NEAR(two->front().x2 - two->front().x1, 0.4, 1e-12);
  EXPECT_NEAR(two->back().x2 - two->back().x1, 0.2, 1e-12);
}

TEST(GestureGeometryTest, RotationFrames) {
  EmptyDeviceSet none;
  // The step count comes before the normalized flag here, while pinch_frames takes them the other
  // way round. Integers and bools convert to each other silently, so a swapped pair would still
  // compile.
  auto quarter = rotate_gesture_frames(kUdid, {}, {}, 0.2, 90, 3, true);
  ASSERT_TRUE(quarter.ok()) << quarter.error().message();
  ASSERT_EQ(quarter->size(), 3u);
  const double r = 0.2, d = r * std::sqrt(0.5);
  // The first finger starts left of the centre at 0.3, 0.5, passes the diagonal at 45 degrees and
  // ends above the centre at 0.5, 0.3, which is clockwise on a screen whose y grows downwards.
  // Here d is about 0.141.
  const TouchPoint first[] = {{0.5 - r, 0.5}, {0.5 - d, 0.5 - d}, {0.5, 0.5 - r}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& f = (*quarter)[i];
    expect_point({f.x1, f.y1}, first[i], "frame " + std::to_string(i));
    // The second finger is the first one mirrored through the centre: with the centre at 0.5, each
    // coordinate is 1 minus the other.
    expect_point({f.x2, f.y2}, {1 - first[i].first, 1 - first[i].second}, "frame " + std::to_string(i));
  }
  // A turn of 0 degrees keeps both fingers in place in each frame, at the radius 0.1 on either
  // side of 0.5.
  auto still = rotate_gesture_frames(kUdid, {}, {}, 0.1, 0, 12, true);
  ASSERT_TRUE(still.ok());
  for (const auto& f : *still) {
    expect_point({f.x1, f.y1}, {0.4, 0.5}, "still");
    expect_point({f.x2, f.y2}, {0.6, 0.5}, "still");
  }
}

TEST(GestureGeometryTest, FrameRefusals) {
  // Must stand before the table, whose initializers already run the geometry calls.
  EmptyDeviceSet none;
  // The rows also pin the order of the checks. A negative distance in points gets its own message
  // although the screen size is unknown too, and 160 with -0.5 is refused for the distance before
  // any coordinate is worked out. As fractions, 160 puts a finger at 0.5 - 80 = -79.5 and a radius
  // of 100 puts one at -99.5.
  const struct Case {
    error::AppResult<std::vector<MultiTouchFrame>> result;
    std::string message;
  } cases[] = {
      {pinch_frames(kUdid, {}, {}, -1, 80, 0, false, 12), "Pinch distances must be non-negative."},
      {pinch_frames(kUdid, {}, {}, 160, -0.5, 0, true, 12), "Pinch distances must be non-negative."},
      {rotate_gesture_frames(kUdid, {}, {}, -1, 90, 12, true), "Rotate gesture radius must be non-negative."},
      // The defaults are points: as fractions they push a finger below 0.
      {pinch_frames(kUdid, {}, {}, 160, 80, 0, true, 12), "Touch coordinates must be finite non-negative numbers."},
      {rotate_gesture_frames(kUdid, {}, {}, 100, 90, 12, true),
       "Touch coordinates must be finite non-negative numbers."},
      // Points on a device whose size is unknown.
      {pinch_frames(kUdid, {}, {}, 160, 80, 0, false, 12),
       "screen size unknown; pass --normalized or --screen-width/--screen-height"},
      {rotate_gesture_frames(kUdid, 10.0, 10.0, 1, 90, 12, false),
       "screen size unknown; pass --normalized or --screen-width/--screen-height"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  // An empty frame list gets its own message, not one about the device that cannot be found.
  auto none_to_play = run_multitouch_frames(native::bridge::NativeBridge(), kUdid, {}, 100);
  ASSERT_FALSE(none_to_play.ok());
  EXPECT_EQ(none_to_play.error().message(), "Multi-touch gesture requires at least one frame.");
}

// The JSON body of the one request the peer received.
Json sent(CannedPeer& service) {
  // EXPECT_EQ and not ASSERT_EQ, since a fatal assertion returns without a value and this function
  // has to return one.
  EXPECT_EQ(service.request_line(),
            std::string("POST /api/simulators/") + kUdid + "/action HTTP/1.1");
  return kelmora::json::parse_nlohmann(service.body());
}

// Content-Length is taken from the body, so the client can tell where the reply ends.
std::string reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

const std::string kOk = reply("200 OK", "{}");

// There are at least two steps, and the events are the steps plus one: 0 and 2 both give 3 events.
// The delay is the duration divided by the steps in whole milliseconds: 350 / 2 = 175, 350 / 3 =
// 116, 350 / 12 = 29 and 10 / 63 = 0. With 63 steps the sequence has 64 events, the most that is
// accepted.
TEST(TouchServiceActions, SwipeAsATouchSequence) {
  const struct Case {
    std::uint32_t steps;
    std::uint64_t duration_ms;
    std::size_t events;
    std::uint64_t delay;
  } cases[] = {{0, 350, 3, 175}, {2, 350, 3, 175}, {3, 350, 4, 116}, {12, 350, 13, 29}, {63, 10, 64, 0}};
  for (const auto& c : cases) {
    CannedPeer service(kOk);
    ASSERT_TRUE(service_swipe(service.peer.url(), kUdid, {0.2, 0.8}, {0.6, 0.4}, c.duration_ms, c.steps));
    // Kept in a variable because events below refers into it.
    const Json body = sent(service);
    EXPECT_EQ(body["action"], "touchSequence");
    const Json& events = body["events"];
    ASSERT_EQ(events.size(), c.events) << c.steps;
    EXPECT_EQ(events.front(), kelmora::json::parse_nlohmann(R"({"delayMsAfter":0,"phase":"began","x":0.2,"y":0.8})"));
    EXPECT_EQ(events.back(), kelmora::json::parse_nlohmann(R"({"delayMsAfter":0,"phase":"ended","x":0.6,"y":0.4})"));
    // The number of steps actually used, so 2 for a request of 0.
    const double n = static_cast<double>(c.events - 1);
    // Only the events between began and ended carry the delay. Their points lie evenly on the
    // line: with two steps the middle one is at 0.4, 0.6.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["phase"], "moved");
      EXPECT_EQ(events[i]["delayMsAfter"], c.delay);
      EXPECT_NEAR(events[i]["x"].get<double>(), 0.2 + 0.4 * static_cast<double>(i) / n, 1e-12);
      EXPECT_NEAR(events[i]["y"].get<double>(), 0.8 - 0.4 * static_cast<double>(i) / n, 1e-12);
    }
  }
}

TEST(TouchServiceActions, MoreStepsThanTheServiceTakesAreRefusedBeforeAnyRequest) {
  // 64 steps would need 65 events, so it is the smallest count refused; the other value is near
  // the top of the 32-bit range.
  for (std::uint32_t steps : {64u, 4'000'000'000u}) {
    // Nothing listens: a request would fail with a connection error instead.
    auto refused = service_swipe("http://127.0.0.1:9", kUdid, {0.2, 0.8}, {0.6, 0.4}, 350, steps);
    ASSERT_FALSE(refused) << steps;
    EXPECT_EQ(refused.error().to_string(), "touchSequence cannot contain more than 64 events.");
  }
}

TEST(TouchServiceActions, TapAndTouchBodies) {
  {
    CannedPeer service(kOk);
    // The duration comes before the coordinates. As numbers convert silently, a wrong order would
    // compile, and the body below would show it.
    ASSERT_TRUE(service_tap(service.peer.url(), kUdid, 60, 0.25, 0.75));
    EXPECT_EQ(sent(service), kelmora::json::parse_nlohmann(R"({"action":"tap","durationMs":60,"normalized":true,"x":0.25,"y":0.75})"));
  }
  {
    CannedPeer service(kOk);
    // y is passed as the integer 1 but written as 1.0, and the body has no normalized member,
    // unlike that of a tap. Comparing text instead of parsed JSON pins both the number format and
    // the key order.
    ASSERT_TRUE(service_touch(service.peer.url(), kUdid, 0.5, 1, "Began"));
    // Compact, keys sorted; the phase passes through as written.
    EXPECT_EQ(service.body(), R"({"action":"touch","phase":"Began","x":0.5,"y":1.0})");
  }
  {
    // The empty sequence is within the limit, so the refusal can only come from the peer's reply.
    CannedPeer service(reply("400 Bad Request", R"({"error":"touchSequence cannot contain more than 64 events."})"));
    auto refused = service_touch_sequence(service.peer.url(), kUdid, Json::array());
    ASSERT_FALSE(refused);
    // Searches for the service's message inside the error, leaving room for other text around it.
    EXPECT_NE(refused.error().to_string().find("touchSequence cannot contain more than 64 events."),
              std::string::npos)
        << refused.error().to_string();
  }
}

}  // namespace
}  // namespace kelmora::commands
