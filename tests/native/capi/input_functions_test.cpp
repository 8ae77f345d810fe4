// The C input functions: null handles, phase words, error texts and ownership (every text the
// interface hands out is freed exactly once here; the sanitizer build checks it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "native/capi/input_bridge.hpp"
#include "native/display/private_frameworks.hpp"
#include "platform/coresim/faults.hpp"
#include "zrp_native.h"
#include "../../platform/coresim/simulated_device_fixture.hpp"

namespace kelmora::native::capi {
namespace {

// Owns a text from the interface, so that it is released once even when an assertion ends the test
// early. unique_ptr skips the deleter for null, so a slot that was never filled can be wrapped
// too.
struct FreeInputText {
  void operator()(char* text) const { zrp_native_free_string(text); }
};
using InputText = std::unique_ptr<char, FreeInputText>;

TEST(InputHandle, NullHandlesFailOrDoNothing) {
  zrp_native_input_destroy(nullptr);
  // Values other than zero, so that a failing call which cleared or filled the outputs would be
  // noticed.
  double width = 7, height = 9;
  EXPECT_FALSE(zrp_native_input_display_size(nullptr, &width, &height));
  EXPECT_EQ(width, 7);
  EXPECT_EQ(height, 9);
  // Captureless lambdas convert to plain function pointers, which lets one loop run functions with
  // different parameter lists. The rows with a phase pass a valid one, so the null handle is left
  // as the reason to refuse.
  struct Call {
    const char* name;
    bool (*call)(char** error);
  };
  const Call calls[] = {
      {"touch", [](char** e) { return zrp_native_input_send_touch(nullptr, "began", 0, 0, e); }},
      {"edge", [](char** e) { return zrp_native_input_send_edge_touch(nullptr, "began", 1, 0, 0, e); }},
      {"multi", [](char** e) { return zrp_native_input_send_multitouch(nullptr, "began", 0, 0, 1, 1, e); }},
      {"key", [](char** e) { return zrp_native_input_send_key(nullptr, 4, 0, e); }},
      {"key event", [](char** e) { return zrp_native_input_send_key_event(nullptr, 4, true, e); }},
  };
  for (const auto& c : calls) {
    char* error = nullptr;
    EXPECT_FALSE(c.call(&error)) << c.name;
    InputText owned(error);
    ASSERT_NE(owned, nullptr) << c.name;
    EXPECT_STREQ(owned.get(), "Native input handle is null.") << c.name;
    EXPECT_FALSE(c.call(nullptr)) << c.name;  // a NULL error pointer: only the result reports
  }
}

// The result is the phase number, from 0 for began to 3 for cancelled. Nothing is trimmed: `
// began` with its leading blank is refused, and the error quotes the word.
TEST(TouchPhaseWords, AcceptedAfterLowerCasingOnly) {
  EXPECT_EQ(*ZRPTouchPhaseFromString("Began"), 0u);
  EXPECT_EQ(*ZRPTouchPhaseFromString("MOVED"), 1u);
  EXPECT_EQ(*ZRPTouchPhaseFromString("ended"), 2u);
  EXPECT_EQ(*ZRPTouchPhaseFromString("cancelled"), 3u);
  for (const char* word : {"begin", " began", "down", ""}) {
    auto refused = ZRPTouchPhaseFromString(word);
    ASSERT_FALSE(refused.ok()) << word;
    EXPECT_EQ(refused.error().description, std::string("Unsupported touch phase `") + word + "`.");
  }
  // A null word reads as the empty one, so nothing stands between the backquotes.
  EXPECT_EQ(ZRPTouchPhaseFromString(nullptr).error().description, "Unsupported touch phase ``.");
}

// Loads the private frameworks on top of the simulated device and counts its logged events by
// type, so that tests can check what reached the device and not only what the calls returned.
class InputFunctionsTest : public testing::SimulatedDeviceTest {
 protected:
  void SetUp() override {
    SimulatedDeviceTest::SetUp();
    ASSERT_TRUE(display::VQLoadPrivateFrameworks().ok());
  }
  std::size_t count(const std::string& type) const {
    std::size_t n = 0;
    // The comparison yields a bool, which adds 1 for a match and 0 otherwise.
    for (auto& e : events()) n += e["type"] == type;
    return n;
  }
};

TEST_F(InputFunctionsTest, OneShotTouchChecksTheAttachBeforeThePhase) {
  char* error = nullptr;
  // Both the UDID and the phase are wrong here. The error names the UDID, which shows that the
  // attach is tried first.
  EXPECT_FALSE(zrp_native_send_touch("NO-SUCH-UDID", "down", 0.5, 0.5, &error));
  InputText attach(error);
  EXPECT_STREQ(attach.get(), "Unable to locate simulator NO-SUCH-UDID inside the CoreSimulator device set.");

  error = nullptr;
  // With a known UDID the phase is what gets refused. It is quoted in the case it was given, and
  // no touch is logged.
  EXPECT_FALSE(zrp_native_send_touch(kUdid, "Down", 0.5, 0.5, &error));
  InputText phase(error);
  EXPECT_STREQ(phase.get(), "Unsupported touch phase `Down`.");
  EXPECT_EQ(count("touch"), 0u);

  // The slot still holds the address that `phase` owns. A success does not write to it, so without
  // this reset the null check below would fail.
  error = nullptr;
  EXPECT_TRUE(zrp_native_send_touch(kUdid, "Began", 0.5, 0.5, &error));
  EXPECT_EQ(error, nullptr);  // success leaves the slot as it was
  EXPECT_TRUE(zrp_native_send_touch(kUdid, "ended", 0.5, 0.5, nullptr));
  EXPECT_EQ(count("touch"), 2u);
  // A NULL UDID reads as the empty text.
  EXPECT_FALSE(zrp_native_press_home(nullptr, &error));
  InputText empty(error);
  // The two blanks in a row are where the empty UDID was inserted.
  EXPECT_STREQ(empty.get(), "Unable to locate simulator  inside the CoreSimulator device set.");
}

TEST_F(InputFunctionsTest, AnExceptionThatIsNoStdExceptionEndsInTheErrorResult) {
  platform::coresim::FaultSet faults;
  // With this fault set, the one-shot and the persistent calls both have to end in an ordinary
  // failure result; nothing may escape through the C functions.
  faults.hid_client_raises = true;
  platform::coresim::ScopedFaults scoped(faults);
  char* error = nullptr;
  EXPECT_FALSE(zrp_native_send_touch(kUdid, "began", 0.5, 0.5, &error));
  InputText one_shot(error);
  EXPECT_STREQ(one_shot.get(), "Unknown native error.");
  // `one_shot` already owns the old text. If the next call left the slot alone, a second owner
  // would free the same address again.
  error = nullptr;
  EXPECT_EQ(zrp_native_input_create(kUdid, &error), nullptr);
  InputText persistent(error);
  EXPECT_STREQ(persistent.get(), "Unknown native error.");
  EXPECT_FALSE(zrp_native_press_home(kUdid, nullptr)) << "a NULL error slot: only the result reports";
  EXPECT_EQ(count("touch"), 0u);
}

TEST_F(InputFunctionsTest, ButtonUsageIsPassedOnlyWithHasUsage) {
  char* error = nullptr;
  // Without has-usage the page and usage are ignored: an unknown name is refused.
  EXPECT_FALSE(zrp_native_send_button(kUdid, "custom", true, false, 0xFF00, 0x10, &error));
  InputText refused(error);
  EXPECT_STREQ(refused.get(), "Unsupported hardware button `custom`.");
  // The same unknown name is accepted once the fourth argument is true, because the page and usage
  // then count.
  EXPECT_TRUE(zrp_native_send_button(kUdid, "custom", true, true, 0xFF00, 0x10, nullptr));
  EXPECT_TRUE(zrp_native_press_button(kUdid, "volume-up", 1, nullptr));
  EXPECT_TRUE(zrp_native_rotate_crown(kUdid, 0.5, nullptr));
  EXPECT_TRUE(zrp_native_open_app_switcher(kUdid, nullptr));
  EXPECT_TRUE(zrp_native_rotate_left(kUdid, nullptr));
  // The other calls are checked by their result alone; the crown and the app switcher must also
  // leave one logged event each.
  EXPECT_EQ(count("crown"), 1u);
  EXPECT_EQ(count("appSwitcher"), 1u);
}

TEST_F(InputFunctionsTest, PersistentHandleLivesUntilDestroyed) {
  char* error = nullptr;
  zrp_native_input* input = zrp_native_input_create(kUdid, &error);
  ASSERT_NE(input, nullptr) << (error ? error : "");
  double width = 0, height = 0;
  EXPECT_TRUE(zrp_native_input_display_size(input, &width, &height));
  EXPECT_GT(width, 0);
  EXPECT_TRUE(zrp_native_input_send_touch(input, "began", 0.1, 0.2, nullptr));
  EXPECT_TRUE(zrp_native_input_send_edge_touch(input, "ended", 3, 0.1, 1.0, nullptr));
  EXPECT_TRUE(zrp_native_input_send_key(input, 4, 0x01, nullptr));
  EXPECT_FALSE(zrp_native_input_send_touch(input, "tap", 0.1, 0.2, &error));
  InputText phase(error);
  EXPECT_STREQ(phase.get(), "Unsupported touch phase `tap`.");
  zrp_native_input_destroy(input);
  // The plain touch and the edge touch make two; the refused `tap` adds none.
  EXPECT_EQ(count("touch"), 2u);
  // The single send_key call, with 4 and 0x01, accounts for all four events, so this counts events
  // and not calls.
  EXPECT_EQ(count("key"), 4u);

  error = nullptr;
  EXPECT_EQ(zrp_native_input_create("lower-case-or-unknown", &error), nullptr);
  InputText unknown(error);
  ASSERT_NE(unknown, nullptr);
}

TEST_F(InputFunctionsTest, SimulatorListIsAnEnvelopeFromTheSimulatorTool) {
  testing::TempDir devices;
  // The device set is an empty temporary directory, hence the empty list. `set` is declared after
  // `devices`, so it is destroyed before the directory that its setting names.
  testing::ScopedSettings set({{"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY}, {"KELMORA_DEVICE_SET", devices.path().string()}});
  char* error = nullptr;
  InputText list(zrp_native_list_simulators(&error));
  ASSERT_NE(list, nullptr) << (error ? error : "");
  EXPECT_EQ(error, nullptr);
  EXPECT_STREQ(list.get(), "{\"simulators\":[]}");
}

}  // namespace
}  // namespace kelmora::native::capi
