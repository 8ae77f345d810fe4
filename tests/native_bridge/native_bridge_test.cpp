// The facade and the input owner against a simulated device booted in this process, with a
// simulator tool in a test overlay that lists it.
#include "native/native_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "native/display/private_frameworks.hpp"
#include "native/scheduled_restart.hpp"
#include "native/take_error.hpp"
#include "platform/coresim/faults.hpp"
#include "../platform/coresim/simulated_device_fixture.hpp"
#include "text/json.hpp"

namespace kelmora::native::bridge {
namespace {

using namespace std::chrono_literals;
using error::AppError;
using ::testing::HasSubstr;
using Json = nlohmann::json;
namespace coresim = platform::coresim;

// Both are listed by the simulator tool as shut down, so the tests use them for lookups and guards
// that need a listing, not for input to a running device.
constexpr const char* kTvUdid = "7B000000-0000-4000-8000-0000000000TV";
constexpr const char* kWatchUdid = "7C000000-0000-4000-8000-00000000WTCH";

// Joins two sources a test can draw on: the simulated device of the base fixture, whose recorded
// events show what input arrived, and a fake simulator tool whose list supplies names, types and
// states. kUdid is the entry that ties the two together.
class NativeBridgeTest : public testing::SimulatedDeviceTest {
 protected:
  void SetUp() override {
    // An override hides the base version, and the test framework calls just the override, so the
    // base setup has to be called by hand.
    SimulatedDeviceTest::SetUp();
    // The frameworks are opened once per process, from the build's overlay.
    ASSERT_TRUE(display::VQLoadPrivateFrameworks().ok());
    // A simulator tool that lists the booted phone, a watch and an Apple TV.
    const Json list = {
        {"devicetypes", Json::array({{{"identifier", "com.apple.CoreSimulator.SimDeviceType.iPhone-15"}, {"name", "iPhone 15"}}})},
        {"runtimes", Json::array({{{"identifier", "com.apple.CoreSimulator.SimRuntime.iOS-17-5"}, {"name", "iOS 17.5"}}})},
        {"devices",
         {{"com.apple.CoreSimulator.SimRuntime.iOS-17-5",
           Json::array({{{"udid", kUdid}, {"name", "Test Phone"}, {"state", "Booted"}, {"isAvailable", true},
                         {"deviceTypeIdentifier", "com.apple.CoreSimulator.SimDeviceType.iPhone-15"},
                         {"dataPath", "/d"}, {"logPath", "/l"}}})},
          {"com.apple.CoreSimulator.SimRuntime.tvOS-17-5",
           Json::array({{{"udid", kTvUdid}, {"name", "Apple TV"}, {"state", "Shutdown"},
                         {"deviceTypeIdentifier", "com.apple.CoreSimulator.SimDeviceType.Apple-TV-4K-3rd-generation-4K"}}})},
          {"com.apple.CoreSimulator.SimRuntime.watchOS-10-5",
           Json::array({{{"udid", kWatchUdid}, {"name", "Apple Watch Series 9 (45mm)"}, {"state", "Shutdown"},
                         {"deviceTypeIdentifier", "com.apple.CoreSimulator.SimDeviceType.Apple-Watch-Series-9-45mm"}}})}}}};
    // The script ignores its arguments and prints the same list for whatever subcommand is asked.
    // The quoted JSON marker stops the shell from expanding anything inside the text.
    auto script = root_.write("usr/bin/xcrun", "#!/bin/sh\ncat <<'JSON'\n" + kelmora::json::dump(list) + "\nJSON\n");
    // A written file has no execute bit by default, and without it the script could not be started
    // as a tool.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The setting is held in a member because it has to last past the end of SetUp and through the
    // test body.
    tool_settings_ = std::make_unique<testing::ScopedSettings>(env::Snapshot{{"KELMORA_PLATFORM_ROOT", root_.path().string()}});
  }
  void TearDown() override { tool_settings_.reset(); }

  // Returns copies of the matching events in recorded order, so back() is the latest one. The
  // result is a snapshot: input sent afterwards needs another call.
  std::vector<Json> events_of(const std::string& type) const {
    std::vector<Json> out;
    for (auto& e : events())
      if (e["type"] == type) out.push_back(e);
    return out;
  }

  NativeBridge bridge_;
  testing::TempDir root_;
  // Declared after root_, so it is also destroyed before root_ and the setting does not outlast
  // the folder it names.
  std::unique_ptr<testing::ScopedSettings> tool_settings_;
};

// The tool's JSON has its runtime keys in the order iOS, tvOS, watchOS, so finding the watch ahead
// of the TV shows that the list was sorted and not passed through.
TEST_F(NativeBridgeTest, ListsSimulatorsBootedFirstAndLooksUpByExactUdid) {
  auto list = bridge_.list_simulators();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].udid, kUdid);
  // The tool's entry has no boolean for this; it follows from the state text "Booted".
  EXPECT_TRUE((*list)[0].is_booted);
  EXPECT_EQ((*list)[0].device_type_name, "iPhone 15");
  // The tool's runtimes array describes iOS alone, so this name has to come from the identifier,
  // where watchOS-10-5 becomes "watchOS 10.5".
  EXPECT_EQ((*list)[1].runtime_name, "watchOS 10.5");  // runtime names descending after the booted one
  EXPECT_EQ((*list)[2].runtime_name, "tvOS 17.5");

  std::string lower = kUdid;
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A UDID that matches nothing is a successful lookup with an empty optional, not an error, so
  // the arrow on the result is valid here.
  EXPECT_FALSE(bridge_.simulator(lower)->has_value());
  EXPECT_TRUE(*bridge_.simulator_has_fixed_orientation(kTvUdid));
  EXPECT_TRUE(*bridge_.simulator_has_fixed_orientation(kWatchUdid));
  EXPECT_FALSE(*bridge_.simulator_has_fixed_orientation(kUdid));
}

TEST_F(NativeBridgeTest, NulBytesFailBeforeAnyNativeCall) {
  // The explicit length keeps the zero byte and the B after it; built from the literal alone, the
  // string would end at "5A1".
  const std::string udid("5A1\0B", 5);
  // Both arguments hold a zero byte, the UDID at index 3 and the phase at index 2. The reported
  // position 3 shows that the UDID is checked first.
  EXPECT_EQ(bridge_.send_touch(udid, std::string("be\0gan", 6), 0.5, 0.5).error(),
            AppError::bad_request("nul byte found in provided data at position: 3"));
  // With a good UDID the check goes on to the button name, whose zero byte is at index 3 too.
  EXPECT_EQ(bridge_.press_button(kUdid, std::string("loc\0k", 5), 0).error(),
            AppError::bad_request("nul byte found in provided data at position: 3"));
  EXPECT_EQ(bridge_.create_input_session(udid).error(),
            AppError::bad_request("nul byte found in provided data at position: 3"));
  EXPECT_EQ(bridge_.shutdown_simulator(udid).error(), AppError::bad_request("nul byte found in provided data at position: 3"));
  EXPECT_EQ(bridge_.erase_simulator(udid).error(), AppError::bad_request("nul byte found in provided data at position: 3"));
  EXPECT_TRUE(events().empty() || events_of("touch").empty());
}

TEST_F(NativeBridgeTest, GuardsOfRotationAndCrown) {
  EXPECT_EQ(bridge_.rotate_left(kTvUdid).error(),
            AppError::bad_request("Rotation is not available for Apple TV or Apple Watch simulators."));
  EXPECT_EQ(bridge_.rotate_crown(kUdid, 1.0).error(),
            AppError::bad_request("Digital Crown rotation is only available for Apple Watch simulators."));
  // This UDID is not listed either, so the message shows that the finite check comes before the
  // lookup.
  EXPECT_EQ(bridge_.rotate_crown("NOT-LISTED", std::nan("")).error(),
            AppError::bad_request("Digital Crown delta must be finite."));
  // A UDID that is not listed reaches the native call, which reports its own failure.
  auto unlisted = bridge_.rotate_crown("NOT-LISTED", 1.0);
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error(),
            AppError::native("Unable to locate simulator NOT-LISTED inside the CoreSimulator device set."));
}

TEST_F(NativeBridgeTest, OneShotInputsReachTheDevice) {
  // The phase is matched without regard to case: "Began" is accepted here and recorded below as
  // "began".
  auto began = bridge_.send_touch(kUdid, "Began", 0.25, 0.5);
  ASSERT_TRUE(began.ok()) << began.error().message();
  ASSERT_TRUE(bridge_.send_touch(kUdid, "ended", 0.25, 0.5).ok());
  // One call makes a full keystroke, which is why two key events are expected further down.
  ASSERT_TRUE(bridge_.send_key(kUdid, 41, 0).ok());
  ASSERT_TRUE(bridge_.press_home(kUdid).ok());
  ASSERT_TRUE(bridge_.send_button(kUdid, "volume-down", true, 0x0Cu, std::nullopt).ok());
  ASSERT_TRUE(bridge_.rotate_right(kUdid).ok());
  auto touches = events_of("touch");
  ASSERT_EQ(touches.size(), 2u);
  EXPECT_EQ(touches[0]["phase"], "began");
  EXPECT_EQ(events_of("key").size(), 2u);
  EXPECT_EQ(events_of("home").size(), 1u);
  auto hid = events_of("hid");
  // back() on an empty vector is undefined, so an empty result has to end the test here.
  ASSERT_FALSE(hid.empty());
  EXPECT_EQ(hid.back()["usage"], 0xEA);  // a page without a usage is not passed on: the name's pair is used
  EXPECT_FALSE(events_of("orientation").empty());

  // Sent after the touches were counted, and refused with the phase quoted as the caller wrote it.
  auto phase = bridge_.send_touch(kUdid, "down", 0.5, 0.5);
  ASSERT_FALSE(phase.ok());
  EXPECT_EQ(phase.error(), AppError::native("Unsupported touch phase `down`."));
}

// The session takes the UDID once, at creation, and the later sends leave it out. The counts at
// the end cover all sends of the session.
TEST_F(NativeBridgeTest, InputSessionSendsThroughOneAttachment) {
  auto session = bridge_.create_input_session(kUdid);
  ASSERT_TRUE(session.ok()) << session.error().message();
  ASSERT_TRUE(session->send_touch("began", 0.1, 0.1).ok());
  ASSERT_TRUE(session->send_touch("moved", 0.2, 0.2).ok());
  ASSERT_TRUE(session->send_multitouch("ended", 0.2, 0.2, 0.6, 0.6).ok());
  // Unlike the one-shot send_key, each call here is half a keystroke, so the down and up calls
  // give two events together.
  ASSERT_TRUE(session->send_key_event(225, true).ok());
  ASSERT_TRUE(session->send_key_event(225, false).ok());
  // The refused phase adds no event: the touch count below stays at three, with the multitouch
  // counted as one touch event.
  EXPECT_EQ(session->send_touch("Tap", 0, 0).error(), AppError::native("Unsupported touch phase `Tap`."));
  EXPECT_TRUE(session->display_size().has_value());
  EXPECT_EQ(events_of("touch").size(), 3u);
  EXPECT_EQ(events_of("key").size(), 2u);

  // An unknown UDID already fails at creation, so no session object exists for it.
  auto unknown = bridge_.create_input_session("0000");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), AppError::native("Unable to locate simulator 0000 inside the CoreSimulator device set."));
}

TEST_F(NativeBridgeTest, SessionCreationReportsTheLookupError) {
  EXPECT_EQ(bridge_.create_session(std::string("5A1\0B", 5)).error(),
            AppError::bad_request("nul byte found in provided data at position: 3"));
  // The wording differs from the one create_input_session gives for the same UDID, so the two
  // texts are not interchangeable.
  auto unknown = bridge_.create_session("0000");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), AppError::native("Unknown simulator 0000"));
  EXPECT_TRUE(events_of("service").empty());  // no attachment was made
}

// The restart is decided from the native error itself: a CoreSimulator mismatch restarts the
// process with status 75; the same sentence echoed from a caller's UDID does not.
TEST_F(NativeBridgeTest, CoreSimulatorMismatchRestartsWithStatus75) {
  // In this style the child process runs the test binary anew up to the death statement instead of
  // continuing from a bare fork, which matters once the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets the fixture up again and ends without its destructors: its folders go into
  // one of this process's, which goes with it.
  testing::TempDir child_tmp;
  const char* tmp = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
  // means the variable was unset, which differs from set but empty.
  const std::optional<std::string> saved_tmp = tmp ? std::optional<std::string>(tmp) : std::nullopt;
  ::setenv("TMPDIR", child_tmp.path().c_str(), 1);
  // Exit status 75 is the pass. Status 1 means the touch did not fail with a native error, and 2
  // means that no restart came within ten seconds. The setting is "0" here and the restart is
  // still expected, so its being set is what counts, not its value.
  EXPECT_EXIT(
      {
        testing::ScopedSettings restart({{"KELMORA_PLATFORM_ROOT", root_.path().string()},
                                         {"KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH", "0"}});
        coresim::FaultSet faults;
        faults.core_simulator_error = "CoreSimulator.framework was changed while the process was running.";
        coresim::ScopedFaults scoped(faults);
        auto failed = bridge_.send_touch(kUdid, "began", 0.5, 0.5);
        if (failed.ok() || failed.error().kind() != AppError::Kind::Native) std::_Exit(1);
        std::this_thread::sleep_for(10s);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(75), "CoreSimulator service mismatch detected; restarting kelmora server process.");
  // Later tests in this process use the same environment, so the variable is put back, or removed
  // if it was unset before.
  if (saved_tmp) ::setenv("TMPDIR", saved_tmp->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(NativeBridgeTest, MismatchSentenceInACallersUdidDoesNotRestart) {
  // Restarting is switched on, so the origin of the sentence is the one thing that can hold it
  // back.
  testing::ScopedSettings restart({{"KELMORA_PLATFORM_ROOT", root_.path().string()},
                                   {"KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH", "1"}});
  const std::string udid = "CoreSimulator.framework was changed while the process was running";
  auto failed = bridge_.press_home(udid);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("CoreSimulator.framework was changed"));
  // The flag is shared by the whole process. The restart test above does not disturb it, since its
  // restart takes place in the child.
  EXPECT_FALSE(RECOVERABLE_RESTART_SCHEDULED.load());
}

// The fixture does not set the restart setting, so a genuine mismatch reaches the caller as an
// ordinary error and no restart is scheduled.
TEST_F(NativeBridgeTest, MismatchWithoutTheSettingGivesOnlyTheError) {
  coresim::FaultSet faults;
  faults.core_simulator_error = "Service version 7 does not match expected service version 8";
  coresim::ScopedFaults scoped(faults);
  auto failed = bridge_.press_home(kUdid);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("does not match expected service version"));
  EXPECT_FALSE(RECOVERABLE_RESTART_SCHEDULED.load());
}

}  // namespace
}  // namespace kelmora::native::bridge
