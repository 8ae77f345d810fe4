// What control messages do on an Android emulator: the table over a recording device, and a
// drag that becomes one `input swipe` through the bridge of a fake SDK.
#include "control/android_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "android/bridge_fixture.hpp"
#include "app_state/app_state.hpp"
#include "control/recording_android_device.hpp"
#include "control/scroll_input.hpp"
#include "support/result_matchers.hpp"

namespace kelmora::control {
namespace {

using error::AppError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Message = ControlMessage;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;

// Builds a button message in which only duration and phase vary; 12 and 48 leave no trace in the
// recorded calls.
Message android_button(std::optional<std::string> phase, std::optional<std::uint32_t> duration = std::nullopt) {
  return {Message::Button{"lock", duration, std::move(phase), 12, 48}};
}

constexpr std::string_view kButtonPhase = "`phase` must be `down`, `up`, `began`, `ended`, or `cancelled`.";

// An accepted message makes at most one device call. A button acts on release: down and began
// succeed without a call, even with a duration, while up, ended and cancelled press it for the
// duration in their own message, or 0. Without a phase it is pressed at once. An edge touch loses
// its edge, so "diagonal" passes, and of two fingers only the first point is sent on.
TEST(AndroidControl, EachMessageBecomesItsBridgeOperation) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    Message message;
    // The calls the device must have recorded, in order; empty when the message does nothing or is
    // refused.
    std::vector<std::string> calls;
    std::string refusal = {};  // a BadRequest message, or empty
  };
  const std::vector<Case> cases = {
      // Touches pass as received: the bridge checks the phase and clamps.
      {"touch", {Message::Touch{1.5, -0.25, "Began "}}, {"touch Began  1.5,-0.25"}},
      {"touch nan", {Message::Touch{nan, 0.5, "began"}}, {"touch began nan,0.5"}},
      {"edge touch", {Message::EdgeTouch{0.1, 0.2, "moved", "diagonal"}}, {"touch moved 0.1,0.2"}},
      {"two fingers", {Message::MultiTouch{0.2, 0.3, 0.9, 0.9, "ended"}}, {"touch ended 0.2,0.3"}},
      {"key", {Message::Key{4, std::nullopt}}, {"key 4 0"}},
      {"key with modifiers", {Message::Key{6, 2}}, {"key 6 2"}},
      {"button", android_button(std::nullopt), {"button lock 0"}},
      {"button held", android_button(std::nullopt, 700), {"button lock 700"}},
      {"button down", android_button("down", 700), {}},
      {"button began", android_button("began"), {}},
      {"button up", android_button("up", 300), {"button lock 300"}},
      {"button ended", android_button("ended"), {"button lock 0"}},
      {"button cancelled", android_button("cancelled"), {"button lock 0"}},
      {"button Up", android_button("Up"), {}, std::string(kButtonPhase)},
      {"button press", android_button("press"), {}, std::string(kButtonPhase)},
      {"crown", {Message::Crown{1}}, {}, "Digital Crown rotation is only available for Apple Watch simulators."},
      {"software keyboard",
       {Message::ToggleSoftwareKeyboard{}},
       {},
       "Software keyboard toggle is only available for iOS simulators."},
      {"dismiss keyboard", {Message::DismissKeyboard{}}, {"dismissKeyboard"}},
      {"home", {Message::Home{}}, {"home"}},
      {"app switcher", {Message::AppSwitcher{}}, {"appSwitcher"}},
      {"rotate left", {Message::RotateLeft{}}, {"rotate -1"}},
      {"rotate right", {Message::RotateRight{}}, {"rotate 1"}},
      {"appearance", {Message::ToggleAppearance{}}, {"toggleAppearance"}},
  };
  for (const auto& c : cases) {
    // A new device for each row, so that calls from earlier rows do not add up.
    testing::RecordingAndroidDevice device;
    auto result = execute_android_control_message(device, c.message);
    if (c.refusal.empty())
      EXPECT_THAT(result, IsOk()) << c.what;
    else
      EXPECT_THAT(result, HasError(AppError::Kind::BadRequest, c.refusal)) << c.what;
    // Checked for refusals too: a refused message must not have reached the device.
    EXPECT_EQ(device.calls(), c.calls) << c.what;
  }

  testing::RecordingAndroidDevice failing;
  // An error from the device keeps its Native kind and does not become a BadRequest.
  failing.fail_on = "home";
  EXPECT_THAT(execute_android_control_message(failing, {Message::Home{}}),
              HasError(AppError::Kind::Native, "device said no"));
}

// A drag on an emulator is one swipe of its duration, whatever the step count.
TEST(AndroidControl, DragIsOneSwipe) {
  android::testing::RunningEmulator emulator;
  // The display is 1080 by 2400, so pixels run from 0 to 1079 and from 0 to 2399. The fraction 0.8
  // gives 0.8 * 2399 = 1919.2, rounded to 1919, and 0.2 gives 479.8, rounded to 480.
  emulator.adb({
      {"-s emulator-5554 shell dumpsys display", {"logicalFrame=Rect(0, 0 - 1080, 2400)\nmCurrentOrientation=0\n"}},
      {"-s emulator-5554 shell input swipe 540 1919 540 480 350", {""}},
      {"-s emulator-5554 shell input swipe 0 0 1079 2399 10", {"", "swipe refused", 1}},
  });
  auto state = api::routes::AppState::create(config::Config{});
  auto drag = [&](NormalizedPoint start, NormalizedPoint end, std::uint64_t ms) {
    // The result arrives through a callback. Waiting on the future makes the call synchronous and
    // keeps the promise, captured by reference, alive until it is set.
    std::promise<error::AppResult<void>> result;
    perform_scroll_input(state, "android:Pixel", start, end, ms, 12, false,
                         [&](error::AppResult<void> r) { result.set_value(std::move(r)); });
    return result.get_future().get();
  };
  EXPECT_THAT(drag({0.5, 0.8}, {0.5, 0.2}, 350), IsOk());
  // Points outside 0 to 1 are clamped: -1 becomes 0 and 7 becomes 1, the last pixel. The failed
  // command must reach the callback with its text.
  EXPECT_THAT(drag({-1, 0}, {1, 7}, 10), HasError(AppError::Kind::Native, ::testing::HasSubstr("swipe refused")));
  // Other commands are recorded as well, such as the display query, so only the swipes are
  // compared. Two drags must leave exactly two of them, although each asked for 12 steps.
  std::vector<std::string> swipes;
  for (auto& call : emulator.commands())
    if (call.find("swipe") != std::string::npos) swipes.push_back(call);
  EXPECT_THAT(swipes, ElementsAre("-s|emulator-5554|shell|input|swipe|540|1919|540|480|350",
                                  "-s|emulator-5554|shell|input|swipe|0|0|1079|2399|10"));
}

}  // namespace
}  // namespace kelmora::control
