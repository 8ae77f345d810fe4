// What describe, wait-for and assert send to the service, the tap of an element through it, and
// the tap target's search loop and point checks, against a canned peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "../service_client/raw_peer.hpp"
#include "commands/accessibility_commands.hpp"
#include "commands/accessibility_commands.hpp"
#include "commands/in_process_native.hpp"
#include "commands/tap_target.hpp"
#include "search_fixtures.hpp"
#include "text/json.hpp"

namespace kelmora::commands {
namespace {

using accessibility::AccessibilitySource;
using Json = nlohmann::json;
using test::FakeClock;
using test::NoDevices;
using test::CannedPeer;

// Options at their defaults stay out of the query: false flags and an absent depth are not sent. A
// depth of 500 is cut to 80, while 0 is a real value and is sent. A request for a point carries
// only x and y, dropping source, depth and flags. The space in the device name has to be escaped
// to keep the request line whole.
TEST(DescribeRequests, TheTreeAndPointRoutesCarryTheirQuery) {
  struct Case {
    std::optional<cli::Point> point;
    AccessibilitySource source;
    std::optional<std::size_t> depth;
    bool hidden, interactive;
    std::string line;
  } cases[] = {
      {{}, AccessibilitySource::NativeAx, {}, false, false,
       "GET /api/simulators/iPhone%2016/accessibility-tree?source=native-ax HTTP/1.1"},
      {{}, AccessibilitySource::Uikit, 500, true, true,
       "GET /api/simulators/iPhone%2016/accessibility-tree?source=uikit&maxDepth=80&includeHidden=true"
       "&interactiveOnly=true HTTP/1.1"},
      {{}, AccessibilitySource::Auto, 0, false, true,
       "GET /api/simulators/iPhone%2016/accessibility-tree?source=auto&maxDepth=0&interactiveOnly=true HTTP/1.1"},
      {cli::Point{100, 12.5}, AccessibilitySource::AndroidUiautomator, 3, true, true,
       "GET /api/simulators/iPhone%2016/accessibility-point?x=100&y=12.5 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    // Each case gets its own peer, so the request line read below belongs to this case alone.
    CannedPeer service("HTTP/1.1 200 OK\r\n\r\n{\"roots\":[],\"source\":\"x\"}");
    auto snapshot = describe_ui_snapshot("iPhone 16", c.point, c.source, c.depth, c.hidden, c.interactive, false,
                                         service.peer.url());
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(*snapshot, kelmora::json::parse_nlohmann(R"({"roots":[],"source":"x"})"));
    EXPECT_EQ(service.request_line(), c.line);
  }
}

// A failing service ends the request when a source was named, because another tree would not be
// what the caller asked for. With `Auto` the native road is tried next.
TEST(DescribeRequests, OnlyTheSourceAutoFallsBackToTheNativeTree) {
  // Keeps the native road from finding a device, so the fallback fails in the same way on any
  // machine.
  NoDevices none;
  CannedPeer service("HTTP/1.1 500 Internal Server Error\r\n\r\n{\"error\":\"broken\"}");
  auto served = describe_ui_snapshot("U", std::nullopt, AccessibilitySource::NativeAx, {}, false, false, false,
                                     service.peer.url());
  ASSERT_FALSE(served);
  // The message carries the status and the response body as received, not just the text inside its
  // `error` field.
  EXPECT_EQ(served.error().message(), R"(KelMora service returned HTTP 500: {"error":"broken"})");
  auto fallback = describe_ui_snapshot("U", std::nullopt, AccessibilitySource::Auto, {}, false, false, false,
                                       service.peer.url());
  ASSERT_FALSE(fallback);  // the native road has no such device: its error is the one reported
  EXPECT_EQ(fallback.error().message().find("KelMora service returned"), std::string::npos)
      << fallback.error().message();
  // Both calls reached the peer, which shows that `Auto` asks the service first and does not go
  // straight to the native road.
  EXPECT_EQ(service.taken().size(), 2u);
}

// These sources are refused with advice on how to start the service, and the message names the
// source in its option spelling.
TEST(DescribeRequests, InAppSourcesNeedTheServiceRoad) {
  CannedPeer service("HTTP/1.1 200 OK\r\n\r\n{}");
  const auto expected = [](std::string_view name) {
    return "The `" + std::string(name) +
           "` hierarchy source requires a running KelMora service. Start it with `kelmora service start --port "
           "4311`, or use --source native-ax.";
  };
  auto direct = describe_ui_snapshot("U", std::nullopt, AccessibilitySource::ReactNative, {}, false, false, true, "");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), expected("react-native"));
  auto android = describe_ui_snapshot("U", std::nullopt, AccessibilitySource::AndroidUiautomator, {}, false, false,
                                      true, "");
  ASSERT_FALSE(android);
  EXPECT_EQ(android.error().message(), expected("android-uiautomator"));
  // Here a service is named and reachable, yet this source combined with a point is still refused.
  auto at_point = describe_ui_snapshot("U", cli::Point{1, 2}, AccessibilitySource::Tesselweaver, {}, false, false,
                                       false, service.peer.url());
  ASSERT_FALSE(at_point);
  EXPECT_EQ(at_point.error().message(), expected("tesselweaver"));
  // The refusal comes before any traffic: the peer has seen no request.
  EXPECT_TRUE(service.taken().empty());
}

// The command name is translated for the service, "wait-for" becoming "waitFor", while "assert"
// stays as it is.
TEST(WaitRequests, BodiesOfWaitForAndAssert) {
  CannedPeer service("HTTP/1.1 200 OK\r\n\r\n{\"action\":\"waitFor\"}");
  // An index alone is enough of a selector here, although the in-process batch wait refuses one.
  cli::SelectorArgs index_only;
  index_only.index = 2;
  auto reply = service_wait_for_selector(service.peer.url(), "android:Pixel_8", "wait-for", index_only,
                                         AccessibilitySource::NativeAx, 500, false, 5000, 100);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(service.request_line(), "POST /api/simulators/android%3APixel_8/action HTTP/1.1");
  // The body is parsed and dumped again so that the comparison does not depend on how it was laid
  // out when sent. The depth 500 goes through uncut, unlike in the tree route's query.
  EXPECT_EQ(kelmora::json::dump(kelmora::json::parse_nlohmann(service.body())),
            R"({"action":"waitFor","includeHidden":false,"maxDepth":500,"pollMs":100,)"
            R"("selector":{"elementType":null,"id":null,"index":2,"label":null,"value":null},)"
            R"("source":"native-ax","timeoutMs":5000})");

  cli::SelectorArgs label;
  label.label = "Save";
  ASSERT_TRUE(service_wait_for_selector(service.peer.url(), "U", "assert", label, AccessibilitySource::Auto,
                                        std::nullopt, true, 0, 10));
  // An absent depth is sent as null rather than left out, and a timeout of 0 is sent as given.
  // `body(1)` is the second request to the same peer.
  EXPECT_EQ(kelmora::json::dump(kelmora::json::parse_nlohmann(service.body(1))),
            R"({"action":"assert","includeHidden":true,"maxDepth":null,"pollMs":10,)"
            R"("selector":{"elementType":null,"id":null,"index":null,"label":"Save","value":null},)"
            R"("source":"auto","timeoutMs":0})");

  // An empty selector is refused locally, which is why the peer's count below is still two.
  auto none = service_wait_for_selector(service.peer.url(), "U", "wait-for", {}, AccessibilitySource::NativeAx, {},
                                        false, 1, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "wait-for requires a selector flag.");
  EXPECT_EQ(service.taken().size(), 2u);
}

// The `action` of the given object is overwritten, so "swipe" cannot get through, and its other
// fields are kept, null included. A value that is no object, such as the array, is replaced by an
// empty object before the action is set.
TEST(TapRequests, TheElementTapIsAlwaysATapAction) {
  CannedPeer service("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}");
  ASSERT_TRUE(service_tap_element(service.peer.url(), "U", kelmora::json::parse_nlohmann(R"({"action": "swipe", "x": null})")));
  ASSERT_TRUE(service_tap_element(service.peer.url(), "U", Json::array({1})));
  EXPECT_EQ(kelmora::json::parse_nlohmann(service.body(0)), kelmora::json::parse_nlohmann(R"({"action": "tap", "x": null})"));
  EXPECT_EQ(kelmora::json::parse_nlohmann(service.body(1)), kelmora::json::parse_nlohmann(R"({"action": "tap"})"));
}

// A snapshot whose one root holds the element labelled "Go" only from the `appears_at`-th read.
struct FakeReads {
  int appears_at = 0;
  int reads = 0;
  error::AppResult<Json> operator()() {
    // Counting before the comparison makes the first read number 1, so an `appears_at` of 3 means
    // two misses and then a hit.
    ++reads;
    Json element = {{"AXLabel", reads >= appears_at ? "Go" : "Wait"},
                    {"frame", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}};
    // The root frame gives only a size; its missing origin does not stop the search, and the
    // element's centre comes to 5 / 100 = 0.05.
    return Json{{"roots", {{{"frame", {{"width", 100}, {"height", 100}}}, {"children", {element}}}}}};
  }
};

TEST(TapTargetSearch, PollsUntilTheElementAppearsOrTheWaitEnds) {
  cli::SelectorArgs go;
  go.label = "Go";
  {
    FakeReads reads{3};
    FakeClock clock;
    // `std::ref` lets the search count in this very object; a copy would leave `reads.reads` at 0
    // here. The poll interval of 3 ms is raised to 10.
    auto found = wait_for_tap_element_point(std::ref(reads), go, 1000, 3, clock.clock());
    ASSERT_TRUE(found.ok());
    EXPECT_DOUBLE_EQ(found->x, 0.05);
    EXPECT_EQ(reads.reads, 3);
    // Three reads have two pauses between them: there is no sleep before the first read or after
    // the hit.
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(10))));
  }
  {
    FakeReads reads{100};
    FakeClock clock;
    // A wait of 0 still reads once, so an element already on screen can be tapped without waiting.
    auto missed = wait_for_tap_element_point(std::ref(reads), go, 0, 100, clock.clock());
    ASSERT_FALSE(missed.ok());
    EXPECT_EQ(missed.error(), error::AppError::not_found("No accessibility element matched the tap selector."));
    EXPECT_EQ(reads.reads, 1);
  }
  {
    FakeReads reads{100};
    FakeClock clock;
    EXPECT_FALSE(wait_for_tap_element_point(std::ref(reads), go, 250, 100, clock.clock()).ok());
    // The wait is checked after a read and the pause is not shortened: at 200 ms the 250 are not
    // yet used up, so one more full pause leads to a read at 300.
    EXPECT_EQ(reads.reads, 4);  // at 0, 100, 200 and 300 ms
  }
  int reads = 0;
  // A failed read ends the search at once with its own error. Only a snapshot without the element
  // is worth another try, so the 5000 ms are not waited out.
  auto failed = wait_for_tap_element_point(
      [&]() -> error::AppResult<Json> {
        ++reads;
        return error::AppError::native("no display");
      },
      go, 5000, 10);
  EXPECT_EQ(failed.error(), error::AppError::native("no display"));
  EXPECT_EQ(reads, 1);
}

TEST(TapTargetPoints, RefusalsBeforeAnyTouch) {
  NoDevices none;
  // One coordinate alone is neither a point nor a selector, and the missing y is not taken as 0.
  TapTargetRequest only_x;
  only_x.x = 5;
  EXPECT_EQ(resolve_tap_target("U", only_x).error(), error::AppError::bad_request("Tap requires x and y or a selector."));
  // The range check comes first, also for normalized points: infinity and NaN are refused, not
  // clamped.
  for (auto [x, y] : {std::pair{-1.0, 0.0}, std::pair{0.0, std::numeric_limits<double>::infinity()},
                      std::pair{std::nan(""), 1.0}})
    EXPECT_EQ(resolve_touch_point("U", true, x, y).error(),
              error::AppError::bad_request("Touch coordinates must be finite non-negative numbers."));
  // Finite fractions above 1 are clamped to 1. Negative zero is not less than zero, so it passes
  // the check for negative numbers.
  EXPECT_EQ(*resolve_touch_point("U", true, 1.5, -0.0), (std::pair{1.0, -0.0}));
  // Without a screen size a point in screen points is refused instead of read as fractions.
  EXPECT_EQ(resolve_touch_point("U", false, 100, 200).error(),
            error::AppError::bad_request("screen size unknown; pass --normalized or --screen-width/--screen-height"));
}

}  // namespace
}  // namespace kelmora::commands
