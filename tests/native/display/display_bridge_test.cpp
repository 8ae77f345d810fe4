// The display bridge against a simulated device booted in this process: attachment, frames,
// the error roads, and every input as the device decodes and logs it.
#include "native/display/display_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "native/display/touch_packet.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class_registry.hpp"
#include "../../platform/coresim/simulated_device_fixture.hpp"

namespace kelmora::native::display {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace coresim = platform::coresim;
namespace indigo = platform::coresim::indigo;
using Json = nlohmann::json;

// Records what the bridge tells its delegate.
class RecordingDelegate : public VQPrivateSimulatorDisplayBridgeDelegate {
 public:
  void didChangeDisplayStatus(VQPrivateSimulatorDisplayBridge&, const std::string& status, bool) override {
    // The lock lets callbacks arrive on another thread than the one that reads the records. No
    // waiter is woken here, since the two waits below depend on frames and losses only.
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
  }
  void didUpdateFrame(VQPrivateSimulatorDisplayBridge&, const std::shared_ptr<platform::media::PixelBuffer>& frame) override {
    std::lock_guard lock(mutex_);
    ++frames_;
    last_width_ = frame->width();
    changed_.notify_all();
  }
  void didLoseDisplay(VQPrivateSimulatorDisplayBridge&) override {
    std::lock_guard lock(mutex_);
    ++losses_;
    changed_.notify_all();
  }
  int losses() {
    std::lock_guard lock(mutex_);
    return losses_;
  }
  bool wait_for_loss(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a loss reported before this call is not missed.
    // The result is false if the limit passes first.
    return changed_.wait_for(lock, limit, [&] { return losses_ > 0; });
  }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can compare it while callbacks go on
    // adding.
    return statuses_;
  }
  int frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Counts from the creation of the delegate, not from this call: frames that have already arrived
  // count towards `count`.
  bool wait_for_frames(int count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return frames_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statuses_;
  int frames_ = 0;
  int losses_ = 0;
  int last_width_ = 0;
};

// Offers two ways to a bridge: `attach_with_display` for tests that need a picture, and
// `input_bridge` for those that only send input. What the device received is then read back
// through `events_of`.
class DisplayBridgeTest : public testing::SimulatedDeviceTest {
 protected:
  using Bridge = std::shared_ptr<VQPrivateSimulatorDisplayBridge>;

  // Attaches on another thread while this one plays the main thread and turns its run loop.
  BridgeResult<Bridge> attach_with_display(const std::shared_ptr<RecordingDelegate>& delegate = nullptr) {
    // Done before the attach thread starts, so that this thread already owns the main queue when
    // the attach needs it.
    platform::dispatch::main_queue().adopt_current_thread();
    auto attached = std::async(std::launch::async, [&] {
      auto bridge = VQPrivateSimulatorDisplayBridge::initWithUDID(kUdid, true);
      return bridge;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A wait of zero only polls the future, so the time between polls goes to the main queue and
    // not to blocking on the attach.
    while (attached.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
      turn_main(50ms);
    EXPECT_EQ(attached.wait_for(0s), std::future_status::ready);
    auto result = attached.get();
    // The delegate is set once the attach has returned, so statuses from the attach itself are not
    // recorded.
    if (result.ok() && delegate) (*result)->setDelegate(delegate);
    return result;
  }
  static void turn_main(std::chrono::milliseconds span) {
    platform::dispatch::main_queue().run_until(std::chrono::steady_clock::now() + span);
  }
  Bridge input_bridge() {
    auto bridge = VQPrivateSimulatorDisplayBridge::initWithUDID(kUdid, false);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(bridge.ok()) << bridge.error().description;
    (*bridge)->updateInputDisplaySize({390, 844});
    return *bridge;
  }
  // The events of one type, in order.
  std::vector<Json> events_of(const std::string& type) const {
    // Each logged event is a JSON object whose "type" names its kind; the copies keep the order of
    // the log.
    std::vector<Json> out;
    for (auto& e : events())
      if (e["type"] == type) out.push_back(e);
    return out;
  }
};

TEST_F(DisplayBridgeTest, AttachWithoutTheDisplayIsReadyForInputAtOneByOne) {
  auto bridge = VQPrivateSimulatorDisplayBridge::initWithUDID(kUdid, false);
  ASSERT_TRUE(bridge.ok()) << bridge.error().description;
  EXPECT_EQ((*bridge)->displayStatus(), "Private HID ready");
  // Without a display there is no real size, and 1 by 1 stands until `updateInputDisplaySize`
  // supplies one.
  EXPECT_EQ((*bridge)->displaySize().width, 1);
  EXPECT_EQ((*bridge)->displaySize().height, 1);
  EXPECT_FALSE((*bridge)->isDisplayReady());
  // The pointer and mouse services were warmed up for this phone.
  auto services = events_of("service");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0]["service"], "pointer");
  EXPECT_EQ(services[1]["service"], "mouse");
}

TEST_F(DisplayBridgeTest, UnknownOrLowerCaseUdidIsNotInTheDeviceSet) {
  std::string lower = kUdid;
  // The cast matters because `std::tolower` is undefined for negative values, which a plain `char`
  // can hold.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto bridge = VQPrivateSimulatorDisplayBridge::initWithUDID(lower, false);
  ASSERT_FALSE(bridge.ok());
  EXPECT_EQ(bridge.error().code, 3);
  // The lookup is sensitive to case, and the message quotes the UDID in the lower-case form that
  // was passed.
  EXPECT_EQ(bridge.error().description, "Unable to locate simulator " + lower + " inside the CoreSimulator device set.");
}

TEST_F(DisplayBridgeTest, AttachWithTheDisplayBecomesReadyAndDeliversFrames) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto bridge = attach_with_display();
  ASSERT_TRUE(bridge.ok()) << bridge.error().description;
  (*bridge)->setDelegate(delegate);
  EXPECT_TRUE((*bridge)->isDisplayReady());
  EXPECT_EQ((*bridge)->displaySize().width, 390);
  EXPECT_EQ((*bridge)->displaySize().height, 844);
  // A picture is already there when the attach returns; it does not depend on a delegate having
  // been set.
  auto frame = (*bridge)->copyPixelBuffer();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width(), 390);
  EXPECT_EQ(frame->height(), 844);

  // A touch changes the picture: new frames reach the delegate.
  ASSERT_TRUE((*bridge)->sendTouchAtNormalizedX(0.5, 0.5, 0).ok());
  // Phase 0 begins the touch and phase 2 ends it, so no finger stays down on the device.
  ASSERT_TRUE((*bridge)->sendTouchAtNormalizedX(0.5, 0.5, 2).ok());
  EXPECT_TRUE(delegate->wait_for_frames(1, 5s));

  (*bridge)->disconnect();
  EXPECT_FALSE((*bridge)->isDisplayReady());
  EXPECT_EQ((*bridge)->displayStatus(), "Disconnected");
  // Gives work that the disconnect left on the main queue a chance to run before input is tried
  // again.
  turn_main(100ms);
  // Input keeps working after a disconnect.
  EXPECT_TRUE((*bridge)->sendKeyCode(4, 0).ok());
}

TEST_F(DisplayBridgeTest, TheDeviceEndingDropsThePictureAndTellsTheDelegateOnce) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // The delegate has to be in place before the device ends, or the loss would go unrecorded.
  auto bridge = attach_with_display(delegate);
  ASSERT_TRUE(bridge.ok()) << bridge.error().description;
  ASSERT_TRUE((*bridge)->isDisplayReady());
  device_->end();
  ASSERT_TRUE(delegate->wait_for_loss(5s));
  EXPECT_FALSE((*bridge)->isDisplayReady());
  EXPECT_EQ((*bridge)->copyPixelBuffer(), nullptr) << "the last picture of a device that no longer runs is gone";
  EXPECT_EQ((*bridge)->displayStatus(), "CoreSimulator screen proxy disconnected");
  // Leaves time for a second report to come in. Without this turn, a count of 1 could just mean
  // that the check ran too early.
  turn_main(100ms);
  EXPECT_EQ(delegate->losses(), 1) << "one report however many screens the device had";
  (*bridge)->disconnect();
}

TEST_F(DisplayBridgeTest, StatusesOfAnAttachReachTheDelegateInOrder) {
  auto delegate = std::make_shared<RecordingDelegate>();
  platform::dispatch::main_queue().adopt_current_thread();
  std::promise<Bridge> made;
  // Set the delegate as early as the bridge exists: attach on a thread, watch from here.
  auto attached = std::async(std::launch::async, [&] { return VQPrivateSimulatorDisplayBridge::initWithUDID(kUdid, true); });
  while (attached.wait_for(0s) != std::future_status::ready) turn_main(50ms);
  auto bridge = attached.get();
  ASSERT_TRUE(bridge.ok());
  (*bridge)->setDelegate(delegate);
  (*bridge)->disconnect();
  (*bridge)->disconnect();
  // Turns the main queue before reading, so reports still waiting there can reach the delegate.
  turn_main(100ms);
  // Nothing from the attach appears, since it had finished before the delegate was set. The second
  // disconnect adds no further status.
  EXPECT_THAT(delegate->statuses(), ElementsAre("Disconnected"));
  EXPECT_THAT((*bridge)->displayStatus(), "Disconnected");
}

TEST_F(DisplayBridgeTest, NoDirectFramesTakesTheFallbackDisplayRoad) {
  coresim::FaultSet faults;
  faults.no_direct_frames = true;
  // The faults hold for as long as this object lives, so it has to exist before the attach starts.
  coresim::ScopedFaults scoped(faults);
  auto delegate = std::make_shared<RecordingDelegate>();
  platform::dispatch::main_queue().adopt_current_thread();
  std::shared_ptr<VQPrivateSimulatorDisplayBridge> seen;
  auto attached = std::async(std::launch::async, [&] { return VQPrivateSimulatorDisplayBridge::initWithUDID(kUdid, true); });
  while (attached.wait_for(0s) != std::future_status::ready) turn_main(50ms);
  auto bridge = attached.get();
  ASSERT_TRUE(bridge.ok()) << bridge.error().description;
  // No surface came directly: the display view was mounted in the host window and connected.
  EXPECT_EQ((*bridge)->displayStatus(), "Private SimulatorKit display attached");
  (*bridge)->activateDisplayIfNeeded();  // done once; a second call does nothing
  // The status is the same after the extra activation: it neither mounts again nor reports
  // something new.
  EXPECT_EQ((*bridge)->displayStatus(), "Private SimulatorKit display attached");
  (*bridge)->disconnect();
  turn_main(50ms);
}

TEST_F(DisplayBridgeTest, MissingScreenCallbacksSelectorFailsTheAttach) {
  auto screen_class = platform::objc::class_registry().lookup("SimulatorKit.SimDeviceScreen");
  ASSERT_NE(screen_class, nullptr);
  // Changes the class in the registry, not a private copy, so the selector is gone for whoever
  // uses the class until `reset_switches` runs.
  screen_class->remove_selector(
      "registerScreenCallbacksWithUUID:callbackQueue:frameCallback:surfacesChangedCallback:propertiesChangedCallback:");
  auto bridge = attach_with_display();
  // Comes before the assertions on purpose. A failing ASSERT leaves the function at once, and the
  // class would stay without its selector for later tests.
  screen_class->reset_switches();
  ASSERT_FALSE(bridge.ok());
  EXPECT_EQ(bridge.error().code, 4);
  EXPECT_EQ(bridge.error().description, "The selected CoreSimulator screen did not expose display callbacks.");
}

TEST_F(DisplayBridgeTest, NoScreensFailsAfterTheScreenWait) {
  coresim::FaultSet faults;
  faults.no_screens = true;
  coresim::ScopedFaults scoped(faults);
  auto bridge = attach_with_display();
  ASSERT_FALSE(bridge.ok());
  // The same code as for missing display callbacks, so only the description tells the two failures
  // apart.
  EXPECT_EQ(bridge.error().code, 4);
  EXPECT_EQ(bridge.error().description, "The CoreSimulator screen adapter did not expose any live screens.");
}

TEST_F(DisplayBridgeTest, ContextCreationErrorsPassThroughAsCoreSimulatorErrors) {
  coresim::FaultSet faults;
  faults.core_simulator_error = "CoreSimulator.framework was changed while the process was running.";
  coresim::ScopedFaults scoped(faults);
  auto bridge = VQPrivateSimulatorDisplayBridge::initWithUDID(kUdid, false);
  ASSERT_FALSE(bridge.ok());
  // The domain is that of the original error: the bridge hands it on and does not wrap it in one
  // of its own.
  EXPECT_EQ(bridge.error().domain, "com.apple.CoreSimulator.SimError");
  EXPECT_THAT(bridge.error().description, HasSubstr("CoreSimulator.framework was changed"));
}

// --- Touch ----------------------------------------------------------------------------------

TEST_F(DisplayBridgeTest, TouchPacketGoldenLayout) {
  auto built = VQCreateIndigoTouchMessage(true, 0, 0.25, 0.75, 390, 844);
  ASSERT_TRUE(built.ok());
  // The packet is a raw block that the caller owns and must release with `std::free`, not
  // `delete`.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> packet(*built, &std::free);
  const indigo::Point point{0.25, 0.75};
  // The builder's own message for the same point and size serves as the reference for the bytes
  // that the packet should take over unchanged.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> base(
      static_cast<std::uint8_t*>(indigo::mouse_event(&point, nullptr, 0x32, 1, 0, 390, 844)), &std::free);
  const std::uint8_t* p = packet.get();
  const std::vector<std::uint8_t> head(p, p + 32);
  // The first 32 bytes are zero except at 24 and 28. Comparing the whole block also catches stray
  // bytes in between.
  std::vector<std::uint8_t> golden(32, 0);
  golden[24] = 128;
  golden[28] = 2;
  EXPECT_EQ(head, golden);
  EXPECT_EQ(indigo::get_u32(p + 32), 11u);
  EXPECT_NE(indigo::get_u64(p + 36), 0u);
  EXPECT_EQ(indigo::get_u32(p + 44), 0u);
  for (std::size_t i = 48; i < 160; ++i) {
    // Bytes 60 to 75 hold the two 8-byte coordinates, at 60 and 68. They are left out of the
    // comparison with the builder's message and checked on their own below.
    if (i >= 60 && i < 76) continue;
    ASSERT_EQ(p[i], base.get()[i]) << i;
  }
  EXPECT_EQ(indigo::get_f64(p + 60), 0.25);
  EXPECT_EQ(indigo::get_f64(p + 68), 0.75);
  // The second record starts at 32 + 128 = 160 and repeats the first, apart from two 4-byte words
  // at offsets 16 and 20.
  for (std::size_t i = 0; i < 128; ++i) {
    if (i == 16 || i == 20) {
      // Together with the loop's own increment this skips the four bytes of the word: from 16 to
      // 20, then from 20 to 24.
      i += 3;
      continue;
    }
    ASSERT_EQ(p[160 + i], p[32 + i]) << i;
  }
  // The two words skipped above, at 160 + 16 and 160 + 20, are where the second record differs
  // from the first.
  EXPECT_EQ(indigo::get_u32(p + 176), 1u);
  EXPECT_EQ(indigo::get_u32(p + 180), 2u);

  // Besides the fixed offsets, the packet must make sense to the device's own decoder, which has
  // to find the same point in it.
  auto decoded = indigo::decode({p, kTouchPacketSize});
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  const auto& touch = std::get<indigo::TouchRecord>(decoded->event);
  EXPECT_EQ(touch.event_type, 1u);
  EXPECT_EQ(touch.target, 0x32u);
  EXPECT_DOUBLE_EQ(touch.x, 0.25);
  EXPECT_DOUBLE_EQ(touch.y, 0.75);
}

TEST_F(DisplayBridgeTest, TouchPhasesAndClampedCoordinatesReachTheDevice) {
  auto bridge = input_bridge();
  // Both values lie outside the range 0 to 1. They are clamped and not refused: -0.5 arrives as 0
  // and 1.7 as 1.
  ASSERT_TRUE(bridge->sendTouchAtNormalizedX(-0.5, 1.7, 0).ok());
  ASSERT_TRUE(bridge->sendTouchAtNormalizedX(0.3, 0.4, 1).ok());
  ASSERT_TRUE(bridge->sendTouchAtNormalizedX(0.3, 0.4, 2).ok());
  auto touches = events_of("touch");
  ASSERT_EQ(touches.size(), 3u);
  EXPECT_EQ(touches[0]["phase"], "began");
  EXPECT_EQ(touches[0]["x"], 0.0);
  EXPECT_EQ(touches[0]["y"], 1.0);
  EXPECT_EQ(touches[1]["phase"], "moved");
  // A move has event type 1 and an end has 2, while the phase name in the log tells a move from a
  // start.
  EXPECT_EQ(touches[1]["eventType"], 1);
  EXPECT_DOUBLE_EQ(touches[1]["x"].get<double>(), 0.3);
  EXPECT_EQ(touches[2]["phase"], "ended");
  EXPECT_EQ(touches[2]["eventType"], 2);
  EXPECT_EQ(touches[2]["target"], 0x32);
}

TEST_F(DisplayBridgeTest, EdgeAndTwoFingerTouches) {
  auto bridge = input_bridge();
  ASSERT_TRUE(bridge->sendEdgeTouchAtNormalizedX(0.0, 0.5, 0, 1).ok());
  ASSERT_TRUE(bridge->sendEdgeTouchAtNormalizedX(0.2, 0.5, 2, 7).ok());
  ASSERT_TRUE(bridge->sendMultiTouchAtNormalizedX1(0.2, 0.2, 0.8, 0.8, 0).ok());
  ASSERT_TRUE(bridge->sendMultiTouchAtNormalizedX1(0.2, 0.2, 0.8, 0.8, 2).ok());
  auto touches = events_of("touch");
  // One event for each of the four calls: a two-finger touch is a single event with a second
  // point, not two touches.
  ASSERT_EQ(touches.size(), 4u);
  EXPECT_EQ(touches[0]["edge"], 1);
  EXPECT_EQ(touches[1]["edge"], 0);  // 7 names no edge
  EXPECT_EQ(touches[2]["fingers"], 2);
  EXPECT_DOUBLE_EQ(touches[2]["x2"].get<double>(), 0.8);
}

TEST_F(DisplayBridgeTest, TwoFingerManualRoadWhenTheBuilderGivesNothingRetriesThenFails) {
  coresim::FaultSet faults;
  // With this builder returning nothing, there is no base message to make a two-finger packet
  // from.
  faults.null_builders = {"IndigoHIDMessageForMouseNSEvent"};
  coresim::ScopedFaults scoped(faults);
  auto bridge = input_bridge();
  const auto start = std::chrono::steady_clock::now();
  auto moved = bridge->sendMultiTouchAtNormalizedX1(0.1, 0.1, 0.9, 0.9, 1);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().description, "SimulatorKit failed to create a base Indigo HID touch packet.");
  // Twelve attempts have eleven pauses between them, so at least 11 * 5 = 55 ms must pass. Only
  // the lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 11 * 5ms);  // 12 attempts, 5 ms apart
}

// Each case has its own block, so its faults are lifted and its bridge is released before the next
// case begins.
TEST_F(DisplayBridgeTest, TouchErrorRoads) {
  {
    // Neither the packet nor the builder's own message can be built.
    auto bridge = input_bridge();
    platform::dispatch::main_queue().adopt_current_thread();
    coresim::FaultSet faults;
    faults.null_builders = {"IndigoHIDMessageForMouseNSEvent"};
    coresim::ScopedFaults scoped(faults);
    EXPECT_EQ(bridge->sendTouchAtNormalizedX(0.5, 0.5, 0).error().description,
              "SimulatorKit failed to create a base Indigo HID touch packet.");
    EXPECT_EQ(bridge->sendEdgeTouchAtNormalizedX(0.5, 0.5, 0, 1).error().description,
              "SimulatorKit failed to create an edge-aware Indigo HID touch packet.");
  }
  {
    // The bridge is made before the fault is set, so the attach is untouched and just the touch
    // meets a delivery that never completes.
    auto bridge = input_bridge();
    coresim::FaultSet faults;
    faults.hid_never_complete = true;
    coresim::ScopedFaults scoped(faults);
    auto touch = bridge->sendTouchAtNormalizedX(0.5, 0.5, 0);
    ASSERT_FALSE(touch.ok());
    // A completion that never comes ends in an error, so the caller is not blocked for good.
    EXPECT_EQ(touch.error().description, "Timed out waiting for SimulatorKit HID delivery.");
  }
  {
    coresim::FaultSet faults;
    // Here the fault comes before the bridge, because the HID client is already asked for during
    // the attach.
    faults.hid_client_error = "HID client refused";
    coresim::ScopedFaults scoped(faults);
    auto bridge = VQPrivateSimulatorDisplayBridge::initWithUDID(kUdid, false);
    ASSERT_TRUE(bridge.ok());  // a missing HID client does not fail the attach
    auto touch = (*bridge)->sendTouchAtNormalizedX(0.5, 0.5, 0);
    ASSERT_FALSE(touch.ok());
    EXPECT_EQ(touch.error().code, 5);
    EXPECT_EQ(touch.error().description, "SimulatorKit did not provide a headless HID client for this simulator.");
  }
}

// --- Keys, buttons, crown ---------------------------------------------------------------------

TEST_F(DisplayBridgeTest, KeyWithAllModifiersPressesAndReleasesInOrder) {
  // The mask 0x1F sets five modifier bits. Five presses, the key down and up, and five releases
  // make the 12 edges expected below, with the releases in the reverse order of the presses.
  auto bridge = input_bridge();
  ASSERT_TRUE(bridge->sendKeyCode(4, 0x1F).ok());
  std::vector<std::string> seen;
  for (auto& e : events_of("key"))
    seen.push_back(std::to_string(e["keyCode"].get<int>()) + (e["direction"] == "down" ? "+" : "-"));
  EXPECT_THAT(seen, ElementsAre("57+", "224+", "225+", "226+", "227+", "4+", "4-", "227-", "226-", "225-", "224-", "57-"));
}

TEST_F(DisplayBridgeTest, AFailedKeyPressLetsTheHeldModifiersUp) {
  auto bridge = input_bridge();
  // The key itself cannot be encoded: the modifiers already down must come up again.
  coresim::FaultSet faults;
  faults.hid_error = std::nullopt;
  // This is the class whose send method delivers the key messages. It is swapped on the shared
  // class, so the bridge created above meets the replacement too.
  auto key_builder = platform::objc::class_registry().lookup("SimulatorKit.SimDeviceLegacyHIDClient");
  ASSERT_NE(key_builder, nullptr);
  int deliveries = 0;
  // Taken before the method is replaced. The replacement holds its own copy, because sending the
  // selector again would only lead back to itself.
  auto original = key_builder->resolve("sendWithMessage:freeWhenDone:completionQueue:completion:");
  ASSERT_TRUE(original.impl);
  key_builder->method("sendWithMessage:freeWhenDone:completionQueue:completion:",
                      [&, impl = *original.impl](platform::objc::Object& self, const platform::objc::Args& args)
                          -> error::Result<platform::objc::Value> {
                        // The third delivery (the key's own down edge) is refused.
                        if (++deliveries == 3) {
                          // The completion block has to be called with the error. Otherwise the
                          // bridge would wait for it until the delivery times out.
                          platform::objc::call_block(args[3], {platform::objc::Value("key refused")});
                          // The first argument is the address of the message, passed as an
                          // integer. This branch does not reach the original method, so the
                          // message has to be freed here.
                          std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(*args[0].get<std::uint64_t>())));
                          return platform::objc::Value();
                        }
                        return impl(self, args);
                      });
  auto pressed = bridge->sendKeyCode(4, 0x03);
  // Put back before the first assertion. The replacement refers to the local counter, so it must
  // not outlive this function if an ASSERT returns early.
  key_builder->method("sendWithMessage:freeWhenDone:completionQueue:completion:", *original.impl);
  ASSERT_FALSE(pressed.ok());
  EXPECT_EQ(pressed.error().description, "key refused");
  std::vector<std::string> seen;
  for (auto& e : events_of("key"))
    seen.push_back(std::to_string(e["keyCode"].get<int>()) + (e["direction"] == "down" ? "+" : "-"));
  // Key 4 is absent in both directions: its press was refused, and no release is sent for a key
  // that never went down.
  EXPECT_THAT(seen, ElementsAre("224+", "225+", "225-", "224-"));
}

TEST_F(DisplayBridgeTest, HardwareButtonsByNameAndUsage) {
  auto bridge = input_bridge();
  // The name is matched without regard to letter case, and no page or usage is needed for a known
  // one.
  ASSERT_TRUE(bridge->sendHardwareButtonNamed("Volume-Up", true, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(bridge->sendHardwareButtonNamed("power", true, std::nullopt, std::nullopt).ok());
  // An explicit page and usage are enough even though the name is unknown. The next call shows
  // that the same name fails without them.
  ASSERT_TRUE(bridge->sendHardwareButtonNamed("custom", false, 0xFF00u, 0x12u).ok());
  auto unknown = bridge->sendHardwareButtonNamed("Custom", true, std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().description, "Unsupported hardware button `Custom`.");
  auto hid = events_of("hid");
  // Three events for the three calls that succeeded; the unknown name sent nothing to the device.
  ASSERT_EQ(hid.size(), 3u);
  EXPECT_EQ(hid[0]["usagePage"], 0x0C);
  EXPECT_EQ(hid[0]["usage"], 0xE9);
  EXPECT_EQ(hid[1]["usage"], 0x30);  // power is never button code 3
  EXPECT_EQ(hid[2]["usagePage"], 0xFF00);
  EXPECT_EQ(hid[2]["operation"], "up");
  EXPECT_TRUE(events_of("button").empty());
}

TEST_F(DisplayBridgeTest, LockRefusedAtTheTouchTargetIsRetriedAtTargetTwo) {
  coresim::FaultSet faults;
  faults.refused_targets = {0x32};
  coresim::ScopedFaults scoped(faults);
  auto bridge = input_bridge();
  // Success is reported although target 0x32 refuses: the refusal is an internal step that the
  // caller does not see.
  ASSERT_TRUE(bridge->pressHardwareButtonNamed("lock", 0).ok());
  auto buttons = events_of("button");
  // Just the pair at target 2 is logged, so both the press and the release moved to the second
  // target.
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]["code"], 3);
  EXPECT_EQ(buttons[0]["target"], 2);
  EXPECT_EQ(buttons[0]["operation"], "down");
  EXPECT_EQ(buttons[1]["operation"], "up");
}

TEST_F(DisplayBridgeTest, CrownTurnsAndFallsBackToScroll) {
  auto bridge = input_bridge();
  ASSERT_TRUE(bridge->rotateDigitalCrownByDelta(2.5).ok());
  // The value is refused before anything is sent, which the single crown event counted below
  // confirms.
  auto nan = bridge->rotateDigitalCrownByDelta(std::nan(""));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().description, "Digital Crown delta must be finite.");
  {
    coresim::FaultSet faults;
    // Only the crown builder fails here, so the turn has to go out as a scroll and still succeed.
    faults.null_builders = {"IndigoHIDMessageForDigitalCrownEvent"};
    coresim::ScopedFaults scoped(faults);
    ASSERT_TRUE(bridge->rotateDigitalCrownByDelta(-1.0).ok());
  }
  auto crown = events_of("crown");
  // Only the turn by 2.5 counts as a crown event; the turn made under the fault shows up as a
  // scroll alone.
  ASSERT_EQ(crown.size(), 1u);
  EXPECT_EQ(crown[0]["delta"], 2.5);
  auto scroll = events_of("scroll");
  ASSERT_EQ(scroll.size(), 1u);
  EXPECT_EQ(scroll[0]["integers"], Json::array({0, 0x34}));
  // The crown delta goes into the middle one of the three values, with its sign kept.
  EXPECT_EQ(scroll[0]["delta"], Json::array({0.0, -1.0, 0.0}));
}

// --- Home and App Switcher --------------------------------------------------------------------

TEST_F(DisplayBridgeTest, HomeUsesTheFirstStrategyThatDelivers) {
  auto bridge = input_bridge();
  ASSERT_TRUE(bridge->pressHomeButton().ok());
  auto hid = events_of("hid");
  // One press is a down and an up. Since the first strategy worked, no other may follow it, or
  // Home would be pressed again.
  ASSERT_EQ(hid.size(), 2u);
  EXPECT_EQ(hid[0]["usage"], 0x40);
  EXPECT_EQ(hid[0]["operation"], "down");
  EXPECT_EQ(hid[1]["operation"], "up");
  EXPECT_EQ(events_of("home").size(), 1u);
}

TEST_F(DisplayBridgeTest, HomeStrategiesInOrderWhenTheTouchTargetIsRefused) {
  coresim::FaultSet faults;
  faults.refused_targets = {0x32};
  coresim::ScopedFaults scoped(faults);
  auto bridge = input_bridge();
  ASSERT_TRUE(bridge->pressHomeButton().ok());
  // Strategies 1 and 2 (target 0x32) are refused; strategy 3, button 0x191 at target 2, works.
  auto buttons = events_of("button");
  // The refused strategies leave no events behind, so the log holds just the down and up of the
  // one that worked.
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]["code"], 0x191);
  EXPECT_EQ(buttons[0]["target"], 2);
  EXPECT_TRUE(events_of("hid").empty());
}

TEST_F(DisplayBridgeTest, AppSwitcherIsADoublePressAndFailsWhenEveryStrategyIsRefused) {
  auto bridge = input_bridge();
  ASSERT_TRUE(bridge->openAppSwitcher().ok());
  // Two presses of two edges each make 4 events, which the device takes as one request for the App
  // Switcher.
  EXPECT_EQ(events_of("hid").size(), 4u);
  EXPECT_EQ(events_of("appSwitcher").size(), 1u);

  coresim::FaultSet faults;
  // Both targets are refused from here on. The fault is set after the successful call, so the same
  // bridge is seen to work first and fail later.
  faults.refused_targets = {0x32, 0x2};
  coresim::ScopedFaults scoped(faults);
  auto refused = bridge->openAppSwitcher();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_THAT(refused.error().description, HasSubstr("refused"));
}

// --- Rotation -----------------------------------------------------------------------------------

TEST_F(DisplayBridgeTest, RotationSendsTheOrientationMessageAndTheNotification) {
  auto bridge = input_bridge();
  ASSERT_TRUE(bridge->rotateLeft().ok());
  // Quarter turns wrap within 0 to 3: one turn left from 0 gives 3, and the two turns right that
  // follow give 0 and then 1.
  EXPECT_EQ(bridge->rotationQuarterTurns(), 3);
  ASSERT_TRUE(bridge->rotateRight().ok());
  ASSERT_TRUE(bridge->rotateRight().ok());
  EXPECT_EQ(bridge->rotationQuarterTurns(), 1);
  auto orientations = events_of("orientation");
  // Orientation events can have more than one source, so only the "gsevent" ones are compared. The
  // angles 3, 0 and 1 go out as the codes 3, 1 and 4.
  std::vector<std::string> seen;
  for (auto& e : orientations)
    if (e["source"] == "gsevent") seen.push_back(std::to_string(e["code"].get<int>()));
  EXPECT_THAT(seen, ElementsAre("3", "1", "4"));
  auto notifications = events_of("notification");
  // One notification for each turn, sent in addition to the orientation message.
  ASSERT_EQ(notifications.size(), 3u);
  EXPECT_EQ(notifications[0]["name"], "org.tesselweaver.kelmora.rotate.landscape-left");
}

TEST_F(DisplayBridgeTest, AFailedRotationKeepsTheTrackedAngle) {
  coresim::FaultSet faults;
  // Takes away the port needed for the orientation message, so the rotation has no way left to
  // succeed.
  faults.no_workspace_port = true;
  coresim::ScopedFaults scoped(faults);
  auto bridge = input_bridge();
  auto rotated = bridge->rotateRight();
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(rotated.error().code, 4);
  EXPECT_EQ(rotated.error().description,
            "Failed to rotate: SimulatorKit view rotation unavailable and every orientation selector rejected.");
  // The angle changes only after a successful rotation; otherwise it would no longer agree with
  // what the device shows.
  EXPECT_EQ(bridge->rotationQuarterTurns(), 0);
  // The notification was still posted.
  EXPECT_EQ(events_of("notification").size(), 1u);
}

TEST_F(DisplayBridgeTest, InputSizeParityCorrectsTheTrackedAngle) {
  auto bridge = input_bridge();
  // The size is wider than tall while the tracked angle is 0, which stands for portrait. The angle
  // therefore moves to an odd quarter turn, and the portrait size below brings it back to 0.
  bridge->updateInputDisplaySize({1920, 1080});
  EXPECT_EQ(bridge->rotationQuarterTurns(), 1);
  bridge->updateInputDisplaySize({1170, 2532});
  EXPECT_EQ(bridge->rotationQuarterTurns(), 0);
  // A size with a zero or a NaN in it is ignored as a whole, so the width from the last valid
  // call, 1170, remains.
  bridge->updateInputDisplaySize({0, 5});
  bridge->updateInputDisplaySize({std::nan(""), 5});
  EXPECT_EQ(bridge->displaySize().width, 1170);
}

class HomeButtonDeviceTest : public DisplayBridgeTest {
 protected:
  // Set in the constructor because GoogleTest runs it before `SetUp`, while the base class with
  // the flag is already built.
  HomeButtonDeviceTest() { home_button_ = true; }
};

TEST_F(HomeButtonDeviceTest, HomeClicksTheChromeInputBeforeAnyHIDStrategy) {
  auto bridge = attach_with_display();
  ASSERT_TRUE(bridge.ok()) << bridge.error().description;
  auto buttons = (*bridge)->availableChromeButtons();
  ASSERT_FALSE(buttons.empty());
  // The identifier is made from the UDID of the device, so it differs between simulators while the
  // title stays the same.
  EXPECT_EQ(buttons[0].identifier, std::string("HOME-") + kUdid);
  EXPECT_EQ(buttons[0].title, "Home Button");
  // Every HID strategy would be refused: only the chrome input can press Home.
  coresim::FaultSet faults;
  faults.refused_targets = {0x32, 0x2};
  coresim::ScopedFaults scoped(faults);
  ASSERT_TRUE((*bridge)->pressHomeButton().ok());
  // The click may take effect after `pressHomeButton` has returned, so the log is polled for up to
  // 100 * 10 ms = 1 s and the loop stops at the first event.
  for (int i = 0; i < 100 && events_of("home").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(events_of("home").size(), 1u);
  // No button event means that Home came from the chrome input and not from a HID strategy.
  EXPECT_TRUE(events_of("button").empty());
  (*bridge)->disconnect();
  turn_main(50ms);
}

}  // namespace
}  // namespace kelmora::native::display
