// Taps, waits, the frontmost process, the app in front and the point search of the service
// against a device host process with the accessibility fixture apps: the service's own state,
// native reads, snapshot cache, timer and native input.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "../../native/accessibility/accessibility_fixture.hpp"
#include "accessibility/tap.hpp"
#include "accessibility/wait.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "api/routes/accessibility_fakes.hpp"
#include "api/routes/accessibility_point.hpp"
#include "api/routes/foreground_bindings.hpp"
#include "json/decoder.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {

using accessibility::SharedSnapshot;
using foreground::ForegroundAppResult;
using foreground::ProcessIdentifierResult;
using foreground::ToolDone;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using routes::testing::Answer;
using routes::testing::SnapshotAnswer;

template <class T>
T read_payload(std::string_view text) {
  auto payload = kelmora::json::read<T>(text);
  EXPECT_TRUE(payload.ok()) << text;
  return payload.ok() ? *payload : T{};
}

class AccessibilityActionsDeviceTest : public kelmora::testing::AccessibilityDeviceTest {
 protected:
  void SetUp() override {
    AccessibilityDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    install("Login");
    launch("com.example.login");
    app_pid_ = app_pid("com.example.login");
    ASSERT_GT(app_pid_, 0);
    state_.emplace(AppState::create(config::Config{}));
  }
  void TearDown() override {
    if (state_) state_->blocking_pool->shutdown();
    AccessibilityDeviceTest::TearDown();
  }

  error::AppResult<SharedSnapshot> wait(std::string_view payload) {
    Answer<error::AppResult<SharedSnapshot>> answer;
    wait_for_snapshot_match(*state_, udid_, read_payload<WaitForPayload>(payload), answer.callback());
    return answer.get();
  }

  //! Whether the frame on screen is the green of the welcome screen at point (x, y) (2 pixels a point).
  bool green_at(platform::coresim::DeviceHostClient& client, double x, double y) {
    auto frame = client.surface()->lock_front();
    if (!frame) return false;
    const std::uint8_t* px = frame->pixels() + static_cast<std::size_t>(y * 2) * frame->stride() + static_cast<std::size_t>(x * 2) * 4;
    return px[2] == 0x2e && px[1] == 0x7d && px[0] == 0x32;
  }

  long app_pid_ = 0;
  std::optional<AppState> state_;
};

TEST_F(AccessibilityActionsDeviceTest, TapByElementTouchesItsCentreAndTheScreenChanges) {
  auto client = platform::coresim::DeviceHostClient::connect(set().host(udid_)->socket);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  platform::dispatch::Semaphore framed;
  auto listener = (*client)->add_frame_listener([&](std::uint64_t) { framed.signal(); });
  ASSERT_FALSE(green_at(**client, 187, 500));

  // The title is no control: the expectation by its identifier reads whole trees, which show it
  // within the short time-out.
  Answer<error::AppResult<std::optional<Json>>> tapped;
  perform_tap_payload(*state_, udid_,
                      read_payload<TapElementPayload>(R"({"selector": {"id": "login.signIn"}, "waitTimeoutMs": 2000,
                                                          "expect": {"selector": {"id": "welcome.title"}, "timeoutMs": 300}})"),
                      tapped.callback());
  auto& result = tapped.get();
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, kelmora::json::parse_nlohmann(R"({"role": "StaticText", "id": "welcome.title", "label": "Welcome",
                                      "frame": {"x": 20.0, "y": 72.0, "width": 335.0, "height": 40.0}})"));

  // The touch went down and up at the button's centre, (187.5, 305) of a 375 x 667 screen.
  std::vector<Json> touches;
  std::vector<std::string> taps;
  for (const auto& e : events()) {
    if (e["type"] == "touch") touches.push_back(e);
    if (e["type"] == "tap") taps.push_back(e["element"]);
  }
  ASSERT_EQ(touches.size(), 2u);
  EXPECT_EQ(touches[0]["phase"], "began");
  EXPECT_EQ(touches[1]["phase"], "ended");
  for (const auto& touch : touches) {
    EXPECT_NEAR(touch["x"].get<double>(), 187.5 / 375, 1e-6);
    EXPECT_NEAR(touch["y"].get<double>(), 305.0 / 667, 1e-6);
  }
  EXPECT_EQ(taps, (std::vector<std::string>{"signIn"}));

  // A later frame shows the green welcome screen.
  while (!green_at(**client, 187, 500)) ASSERT_TRUE(framed.wait_for(5s)) << "no frame shows the new screen";
  (*client)->remove_frame_listener(listener);

  // The cache was dropped around the touch: a wait sees the new screen.
  auto welcome = wait(R"({"selector": {"label": "Welcome"}, "timeoutMs": 2000})");
  ASSERT_TRUE(welcome.ok()) << welcome.error().message();
  EXPECT_TRUE(first_matching_element(**welcome, ElementSelectorPayload{.label = "Welcome"}));
}

TEST_F(AccessibilityActionsDeviceTest, WaitForAnElementThatAppearsAfterATapAndForOneThatNeverDoes) {
  // Interactive reads first: the sign-out button comes with the welcome screen.
  Answer<error::AppResult<SharedSnapshot>> appears;
  wait_for_snapshot_match(*state_, udid_, read_payload<WaitForPayload>(R"({"selector": {"id": "welcome.signOut"}, "timeoutMs": 10000})"),
                          appears.callback());
  Answer<error::AppResult<std::optional<Json>>> tapped;
  perform_tap_payload(*state_, udid_, read_payload<TapElementPayload>(R"({"selector": {"label": "Sign in"}})"), tapped.callback());
  ASSERT_TRUE(tapped.get().ok()) << tapped.get().error().message();
  auto& found = appears.get();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_TRUE(first_matching_element(**found, ElementSelectorPayload{.id = "welcome.signOut"}));

  const auto started = std::chrono::steady_clock::now();
  auto never = wait(R"({"selector": {"id": "never.there"}, "timeoutMs": 500, "pollMs": 50})");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error(), error::AppError::not_found("No accessibility element matched."));
  EXPECT_EQ(never.error().http_status(), 404);
  EXPECT_GE(took, 500ms);
  // One poll and two reads past the deadline at most; the bound is loose for a loaded machine.
  EXPECT_LT(took, 10s);
}

TEST_F(AccessibilityActionsDeviceTest, FrontmostProcessAndTheAppInFront) {
  Answer<ProcessIdentifierResult> frontmost;
  frontmost_process_identifier(*state_, udid_, frontmost.callback());
  ASSERT_TRUE(frontmost.get().ok()) << frontmost.get().error();
  EXPECT_EQ(*frontmost.get(), app_pid_);

  Answer<ForegroundAppResult> app;
  foreground_app_for_simulator_with_cache_ttl(*state_, udid_, 0s, app.callback());
  ASSERT_TRUE(app.get().ok()) << app.get().error();
  EXPECT_EQ(*app.get(), (devtools::ForegroundApp{app_pid_, "com.example.login", "Login"}));

  // The launchd stage alone names it too. Its clock runs a hundred times slower and its tools get
  // a minute: what it picks must not depend on how fast a loaded machine runs them.
  auto detection = foreground_detection(*state_, udid_);
  const auto start = std::chrono::steady_clock::now();
  detection.now = [start] { return start + (std::chrono::steady_clock::now() - start) / 100; };
  detection.run_tool = [run = detection.run_tool](std::string program, std::vector<std::string> args,
                                                  std::chrono::milliseconds, ToolDone tool_done) {
    run(std::move(program), std::move(args), std::chrono::seconds(60), std::move(tool_done));
  };
  Answer<ForegroundAppResult> launchd;
  foreground_app_from_launchctl(detection, launchd.callback());
  ASSERT_TRUE(launchd.get().ok()) << launchd.get().error();
  ASSERT_TRUE(launchd.get()->has_value());
  EXPECT_EQ((*launchd.get())->process_identifier, app_pid_);
  EXPECT_EQ((*launchd.get())->bundle_identifier, "com.example.login");
}

TEST_F(AccessibilityActionsDeviceTest, ElementUnderAPoint) {
  struct Case {
    double x, y;
    std::optional<std::string> identifier;
  };
  // The sign-in button spans x 20..355, y 280..330.
  const Case cases[] = {{187, 300, "login.signIn"}, {20, 280, "login.signIn"}, {354.9, 329.9, "login.signIn"},
                        {355, 300, std::nullopt}, {187, 330, std::nullopt}};
  for (const auto& c : cases) {
    SnapshotAnswer answer;
    accessibility_point_value(accessibility_point_reads(*state_, udid_), udid_, {c.x, c.y, std::nullopt}, answer.callback());
    auto& point = answer.get();
    ASSERT_TRUE(point.ok()) << point.error().message();
    ASSERT_EQ((*point)["roots"].size(), 1u);
    const Json& node = (*point)["roots"][0];
    if (c.identifier) {
      EXPECT_FALSE(node.contains("children") && !node["children"].empty());
      EXPECT_EQ(node["AXUniqueId"], *c.identifier) << c.x << "," << c.y;
    } else {
      EXPECT_NE(node.value("AXUniqueId", Json()), "login.signIn") << c.x << "," << c.y;
    }
  }
}

class AppleTvTapTest : public kelmora::testing::DeviceHostTest {
 protected:
  AppleTvTapTest() { device_type_ = "Apple TV"; }
};

TEST_F(AppleTvTapTest, ATapPressesReturnInsteadOfTouching) {
  auto state = AppState::create(config::Config{});
  Answer<error::AppResult<std::optional<Json>>> tapped;
  perform_tap_payload(state, udid_, read_payload<TapElementPayload>(R"({"x": 0.5, "y": 0.5})"), tapped.callback());
  ASSERT_TRUE(tapped.get().ok()) << tapped.get().error().message();
  EXPECT_FALSE(tapped.get()->has_value());
  state.blocking_pool->shutdown();

  std::vector<Json> keys;
  for (const auto& e : events()) {
    EXPECT_NE(e["type"], "touch");
    if (e["type"] == "key") keys.push_back(e);
  }
  ASSERT_FALSE(keys.empty());
  for (const auto& key : keys) EXPECT_EQ(key["keyCode"], 40);
}

}  // namespace
}  // namespace kelmora::api::routes
