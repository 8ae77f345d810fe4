// The device host as its own process: boot, the frameworks' objects reaching it over its
// socket, the event log, frames, the frame tool, shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <csignal>
#include <cstring>
#include <thread>

#include "device_host_fixture.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/coresim/frameworks.hpp"
#include "platform/coresim/mach_ports.hpp"
#include "platform/coresim/queue_object.hpp"
#include "platform/coresim/symbols.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class_registry.hpp"
#include "platform/objc/object.hpp"
#include "process/run.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim {
namespace {

using testing::DeviceHostTest;
using testing::deliver;

// The device's state is seen in two ways: through its record in the registry, and through a live
// connection whose surface already holds a first frame before any input was sent.
TEST_F(DeviceHostTest, BootedDeviceIsListedAndReachable) {
  auto record = find_device(udid_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, DeviceState::Booted);
  EXPECT_EQ(record->width, 750u);
  // Booting is not idempotent: a second boot of a running device is an error with this exact text,
  // not a silent success.
  auto again = boot_device(set(), udid_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Unable to boot device in current state: Booted");

  auto device = connect_device(udid_);
  ASSERT_TRUE(device.ok()) << device.error().to_string();
  EXPECT_EQ((*device)->surface()->width(), 750u);
  EXPECT_EQ((*device)->surface()->height(), 1334u);
  EXPECT_GE((*device)->surface()->sequence(), 1u);
}

// Follows input through the whole path: delivered over the connection, applied by the host, drawn,
// announced to the listener, and written to the event log, including a message the host refuses.
TEST_F(DeviceHostTest, HidReachesTheHostAndANewFrameIsAnnounced) {
  auto device = connect_device(udid_).value();
  dispatch::Semaphore framed;
  std::atomic<std::uint64_t> last{0};
  auto listener = device->add_frame_listener([&](std::uint64_t seq) {
    last = seq;
    framed.signal();
  });
  // The builder divides by the size it is given, so (375, 667) in 750 × 1334 is the middle of the
  // screen, logged below as x 0.5.
  indigo::Point p{375, 667};  // pixels: a builder's own message
  EXPECT_EQ(deliver(*device, indigo::mouse_event(&p, nullptr, 0x32, 1, 0, 750, 1334)), std::nullopt);
  ASSERT_TRUE(framed.wait_for(std::chrono::seconds(5)));
  auto frame = device->surface()->lock_front();
  ASSERT_TRUE(frame);
  // The host may publish another frame between the announcement and this lock, so the sequence may
  // be higher than the announced one but not lower.
  EXPECT_GE(frame->sequence(), last.load());
  const std::uint8_t* px = frame->pixels() + 667 * frame->stride() + 375 * 4;
  // The three colour bytes must average above 180, which is the bright mark of the touch at the
  // centre.
  EXPECT_GT(px[0] + px[1] + px[2], 3 * 180);
  device->remove_frame_listener(listener);

  EXPECT_EQ(deliver(*device, indigo::keyboard_arbitrary(4, 1)), std::nullopt);
  // The bytes are all zero, so the record size in them reads 0. The completion gets the error
  // text, and the connection remains usable.
  std::vector<std::uint8_t> junk(160, 0);
  dispatch::Semaphore done;
  std::optional<std::string> failure;
  device->deliver_hid(junk, [&](std::optional<std::string> e) {
    failure = e;
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(failure, "Indigo record size 0 is not 128");

  auto log = events();
  // One entry each for the touch, the key and the refused message, in the order sent: malformed
  // input is logged too.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["phase"], "began");
  EXPECT_EQ(log[0]["x"], 0.5);
  EXPECT_EQ(log[1]["type"], "key");
  EXPECT_EQ(log[2]["type"], "malformed");
}

// Four cases of a close listener: registered when the host dies, removed beforehand, owned by a
// client that was dropped beforehand, and added after the end. Only the first and the last may
// run, once each.
TEST_F(DeviceHostTest, AHostThatDiesTellsItsCloseListenersOnceButADroppedClientDoesNot) {
  auto host = set().host(udid_);
  ASSERT_TRUE(host);
  auto watched = DeviceHostClient::connect(host->socket).value();
  auto dropped = DeviceHostClient::connect(host->socket).value();
  dispatch::Semaphore ended;
  std::atomic<int> heard{0}, heard_by_dropped{0}, heard_removed{0};
  watched->add_close_listener([&] {
    ++heard;
    ended.signal();
  });
  auto removed = watched->add_close_listener([&] { ++heard_removed; });
  watched->remove_close_listener(removed);
  dropped->add_close_listener([&] { ++heard_by_dropped; });
  // Releases the only reference to this client while the host still runs. Ending a connection from
  // this side must not be reported as the host's death.
  dropped.reset();
  EXPECT_TRUE(watched->connected());

  // SIGKILL gives the host no chance to say goodbye, so the client has to notice the end from the
  // connection itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid), SIGKILL), 0);
  ASSERT_TRUE(ended.wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(watched->connected());
  int late = 0;
  // A plain int is enough here because the listener runs inside this call, before it returns.
  watched->add_close_listener([&] { ++late; });
  EXPECT_EQ(late, 1) << "a listener added after the end runs at once";
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(heard_removed.load(), 0);
  EXPECT_EQ(heard_by_dropped.load(), 0);
}

// `deliver` waits until the host has applied each message, so the scene can be read straight after
// a press, without polling.
TEST_F(DeviceHostTest, HomeThenDoublePressOpensTheAppSwitcher) {
  auto device = connect_device(udid_).value();
  auto press = [&] {
    EXPECT_EQ(deliver(*device, indigo::hid_arbitrary(0x32, 0x0c, 0x40, 1)), std::nullopt);
    EXPECT_EQ(deliver(*device, indigo::hid_arbitrary(0x32, 0x0c, 0x40, 2)), std::nullopt);
  };
  press();
  auto client = DeviceHostClient::connect(set().host(udid_)->socket).value();
  EXPECT_NE(client->scene_json().value().find("\"screen\":\"home\""), std::string::npos);
  press();
  EXPECT_NE(client->scene_json().value().find("\"screen\":\"appSwitcher\""), std::string::npos);
  auto log = events();
  // Each press adds three log entries, with its effect last: home is at index 2 and the app
  // switcher at index 5.
  EXPECT_EQ(log[2]["type"], "home");
  EXPECT_EQ(log[5]["type"], "appSwitcher");

  // A swipe up from the bottom edge goes Home too.
  indigo::Point start{375, 1320}, end{375, 900};
  // The touch begins 14 pixels above the bottom of the 1334-pixel screen and ends 420 pixels
  // higher. Both messages carry edge 3, which the log repeats.
  EXPECT_EQ(deliver(*device, indigo::mouse_event(&start, nullptr, 0x32, 1, 3, 750, 1334)), std::nullopt);
  EXPECT_EQ(deliver(*device, indigo::mouse_event(&end, nullptr, 0x32, 2, 3, 750, 1334)), std::nullopt);
  EXPECT_NE(client->scene_json().value().find("\"screen\":\"home\""), std::string::npos);
  log = events();
  EXPECT_EQ(log.back()["type"], "home");
  EXPECT_EQ(log.back()["source"], "edge");
  // Home is the last entry, so the touch's start, which carries the edge, is two places before it.
  EXPECT_EQ(log[log.size() - 3]["edge"], 3);
}

// Types h with shift, then e, backspace and i, then a letter under command, then 1. What remains
// is "Hi1": backspace removes the e, and the command shortcut adds nothing.
TEST_F(DeviceHostTest, KeysTypeWithTheirModifiers) {
  auto device = connect_device(udid_).value();
  auto key = [&](std::uint32_t usage, bool down) {
    EXPECT_EQ(deliver(*device, indigo::keyboard_arbitrary(usage, down ? 1 : 2)), std::nullopt);
  };
  auto press = [&](std::uint32_t usage) {
    key(usage, true);
    key(usage, false);
  };
  key(225, true);  // left shift
  // Letters count up from usage 4 for a, so h, seven letters later, is 11.
  press(11);       // h
  key(225, false);
  press(8);   // e
  press(42);  // backspace
  press(12);  // i
  key(227, true);  // command: shortcuts type nothing
  press(4);
  key(227, false);
  press(30);  // 1
  auto client = DeviceHostClient::connect(set().host(udid_)->socket).value();
  auto scene = kelmora::json::parse_nlohmann(client->scene_json().value());
  EXPECT_EQ(scene["typed"], "Hi1");
  // Both modifiers were released, so neither may still be held; a stuck one would change whatever
  // is typed next.
  EXPECT_TRUE(scene["heldModifiers"].empty());
  auto log = events();
  // Entry 0 is shift itself going down; entry 1 is the h pressed while shift is held.
  EXPECT_EQ(log[1]["modifiers"], nlohmann::json::array({225}));
}

// Runs the tool as a separate process, so it has to find the running device through the set's
// directory given with `--set`.
TEST_F(DeviceHostTest, FrameToolWritesThePng) {
  auto png = dir_.path() / "frame.png";
  auto ran = process::run(KELMORA_TEST_BIN "/kelmora-simdevice",
                          {"--set", set().root().string(), "frame", udid_, png.string()});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status, 0) << ran->stderr_text;
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  // Compares the 8-byte PNG signature. If the file is missing or too short, the zeros in `magic`
  // make this fail.
  EXPECT_EQ(std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
}

// A killed host cannot clean up after itself, so a record file alone must not count as a running
// device, nor block the next boot.
TEST_F(DeviceHostTest, ACrashedHostCanBeBootedAgain) {
  auto host = set().host(udid_);
  ASSERT_TRUE(host);
  ASSERT_EQ(::kill(static_cast<pid_t>(host->pid), SIGKILL), 0);
  // Its record stays behind, but the device counts as shut down once the host has ended.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (set().host(udid_) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The loop above also ends at its deadline, so this tells a host that is gone from a wait that
  // ran out.
  ASSERT_FALSE(set().host(udid_));
  EXPECT_TRUE(std::filesystem::exists(set().device_dir(udid_) / "host.json"));
  auto booted = boot_device(set(), udid_);
  ASSERT_TRUE(booted.ok()) << booted.error().to_string();
  EXPECT_TRUE(connect_device(udid_).ok());
}

// Unlike after a crash, an orderly shutdown removes `host.json`. A second shutdown is refused with
// an error naming the current state.
TEST_F(DeviceHostTest, ShutdownEndsTheHostAndClearsItsRecord) {
  auto host = set().host(udid_);
  ASSERT_TRUE(host);
  ASSERT_TRUE(shutdown_device(set(), udid_).ok());
  EXPECT_FALSE(set().host(udid_));
  EXPECT_FALSE(std::filesystem::exists(set().device_dir(udid_) / "host.json"));
  EXPECT_EQ(find_device(udid_)->state, DeviceState::Shutdown);
  auto again = shutdown_device(set(), udid_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Unable to shutdown device in current state: Shutdown");
  EXPECT_FALSE(connect_device(udid_).ok());
}

// Nobody tells the host to stop here; it has to notice by itself that its directory is no longer
// at its path.
TEST_F(DeviceHostTest, HostEndsWhenItsDeviceIsDeleted) {
  auto host = set().host(udid_);
  ASSERT_TRUE(host);
  // Moved away in one step and removed once the host is gone: the exiting host deletes its own
  // files, which would race a removal of the live tree.
  const auto device_dir = set().device_dir(udid_);
  // The new name has the same parent, so the rename is a single step within one file system and
  // the host sees no half-removed directory.
  const auto moved = device_dir.parent_path() / (udid_ + ".deleted");
  std::filesystem::rename(device_dir, moved);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Watches the pid taken earlier, since the set can no longer find the host's record under the
  // old path. For the same reason the fixture's TearDown skips its shutdown.
  while (process_running(host->pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process_running(host->pid));
  std::filesystem::remove_all(moved);
}

// Each entry point that takes a UDID has to refuse these by themselves, before any path is built
// from them.
TEST_F(DeviceHostTest, UdidsFromOutsideNeverLeaveTheSet) {
  // A host record outside the set must not be read, let alone its pid signalled.
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // The set's root is the `Devices` directory, so "../elsewhere" would lead exactly here. Pid 1
  // exists on a running system, so the record would pass for a live host if it were read.
  std::ofstream(dir_.path() / "elsewhere/host.json") << R"({"pid":1,"socket":"/","surface":"/x"})";
  for (const std::string& udid : std::vector<std::string>{"../elsewhere", "", "A/B", std::string(65, 'A')}) {
    EXPECT_FALSE(set().host(udid)) << udid;
    EXPECT_EQ(shutdown_device(set(), udid).error().message(), "Invalid device: " + udid);
    EXPECT_EQ(boot_device(set(), udid).error().message(), "Invalid device: " + udid);
    EXPECT_FALSE(connect_device(udid).ok());
  }
}

// Goes the way a framework user does, through class lookups, selectors and Swift symbols, and
// checks that the calls end up in the host process the fixture booted.
TEST_F(DeviceHostTest, FrameworkObjectsDriveTheHostProcess) {
  using objc::Value;
  // Both frameworks are opened first because the class and symbol lookups below depend on them.
  ASSERT_TRUE(open_framework(kCoreSimulatorPath).ok());
  ASSERT_TRUE(open_framework("/Applications/Xcode.app/Contents/Developer/" + std::string(kSimulatorKitRelativePath)).ok());
  auto context = objc::class_registry().lookup("SimServiceContext")->alloc()->invoke(
      "initWithDeveloperDir:connectionType:error:", {Value("/Applications/Xcode.app/Contents/Developer"), Value(0)});
  ASSERT_TRUE(context.ok());
  auto devices = context->object()->invoke("defaultDeviceSetWithError:").value().object()->invoke("devices").value();
  objc::ObjectRef device;
  for (const auto& d : *devices.get<objc::Array>()) {
    // The set hands out device objects, so the fixture's device is picked by its UUID string;
    // `device` stays null if none matches.
    if (d->invoke("UDID").value().object()->invoke("UUIDString").value() == Value(udid_)) device = d;
  }
  ASSERT_TRUE(device);
  // State 3 is CoreSimulator's number for a booted device.
  EXPECT_EQ(device->invoke("state").value(), Value(std::uint64_t{3}));

  // Screen callbacks: the surface is the host's, mapped here; frames follow input.
  auto getter = reinterpret_cast<SwiftFunction>(lookup_symbol("$sSo9SimDeviceC12SimulatorKitE13screenAdapterAC0cdE0CSgvg"));
  auto host = getter(device, {}).value().object();
  auto screens = reinterpret_cast<SwiftFunction>(
      lookup_symbol("$s12SimulatorKit22SimDeviceScreenAdapterC7screensSDys6UInt32VAA0cdE0CGvg"))(host, {});
  auto screen = screens->get<objc::Dictionary>()->at("1").object()->invoke("screen").value().object();
  auto queue = dispatch::SerialQueue::create("test.remote-callbacks");
  dispatch::Semaphore surfaced, framed;
  std::atomic<std::uint32_t> width{0};
  auto on_surface = objc::make_block([&](const objc::Args& args) {
    // A missing width becomes 0 and fails the comparison below instead of throwing inside the
    // callback.
    width = static_cast<std::uint32_t>(args[0].object()->invoke("width").value().integer().value_or(0));
    surfaced.signal();
  });
  auto on_frame = objc::make_block([&](const objc::Args&) { framed.signal(); });
  ASSERT_TRUE(screen->invoke("registerScreenCallbacksWithUUID:callbackQueue:frameCallback:surfacesChangedCallback:"
                             "propertiesChangedCallback:",
                             {Value("R-1"), Value(queue_object(queue)), Value(on_frame), Value(on_surface),
                              Value(objc::make_block([](const objc::Args&) {}))})
                  .ok());
  // No input has been sent yet: registering alone must bring the current surface to the callback.
  ASSERT_TRUE(surfaced.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(width.load(), 750u);

  auto client = objc::class_registry().lookup("SimulatorKit.SimDeviceLegacyHIDClient")->alloc()->invoke(
      "initWithDevice:error:", {Value(device)});
  ASSERT_TRUE(client.ok());
  dispatch::Semaphore delivered;
  indigo::Point p{0.5, 0.5};
  // With a size of 1 × 1 the builder's division changes nothing, so the point is already a
  // fraction of the screen.
  auto* message = indigo::mouse_event(&p, nullptr, 0x32, 1, 0, 1, 1);
  // The message travels as its address in an integer. `freeWhenDone` is true, so the client takes
  // ownership and this test must not free it.
  ASSERT_TRUE(client->object()
                  ->invoke("sendWithMessage:freeWhenDone:completionQueue:completion:",
                           {Value(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message))), Value(true),
                            Value(global_queue_object()), Value(objc::make_block([&](const objc::Args& args) {
                              EXPECT_TRUE(args[0].is_none());
                              delivered.signal();
                            }))})
                  .ok());
  ASSERT_TRUE(delivered.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(framed.wait_for(std::chrono::seconds(5)));
  // The callbacks capture local variables by reference, so they are unregistered before those go
  // out of scope.
  ASSERT_TRUE(screen->invoke("unregisterScreenCallbacksWithUUID:", {Value("R-1")}).ok());

  // Rotation through the workspace port reaches the host's scene.
  auto port = device->invoke("lookup:error:", {Value("PurpleWorkspacePort")});
  ASSERT_TRUE(port.ok());
  std::uint8_t gsevent[108] = {};
  // Fills in a Mach message header: the bits at offset 0, the total size at 4 and the destination
  // port at 8. The orientation is at offset 76, where 4 turns out as landscape right in the scene.
  indigo::put_u32(gsevent, 0x13);
  indigo::put_u32(gsevent + 4, 108);
  indigo::put_u32(gsevent + 8, static_cast<std::uint32_t>(port->integer().value()));
  indigo::put_u32(gsevent + 76, 4);
  EXPECT_EQ(mach_msg_send(gsevent, sizeof gsevent), kMachSendSuccess);
  auto scene = DeviceHostClient::connect(set().host(udid_)->socket).value()->scene_json().value();
  EXPECT_NE(scene.find("\"orientation\":\"landscape-right\""), std::string::npos) << scene;
  // An empty block run synchronously on the serial queue returns only after the callbacks queued
  // before it, so none is still using this test's locals when they are destroyed.
  queue->sync([] {});
}

}  // namespace
}  // namespace kelmora::platform::coresim
