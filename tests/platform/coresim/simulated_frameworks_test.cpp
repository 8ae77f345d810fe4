// Drives the simulated CoreSimulator and SimulatorKit the way the display bridge does: class
// lookup, service context, device set, HID client, screen adapter and screens, and a touch
// that the device decodes, logs and draws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/coresim/faults.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/coresim/mach_ports.hpp"
#include "platform/coresim/queue_object.hpp"
#include "platform/coresim/symbols.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class_registry.hpp"
#include "platform/objc/object.hpp"
#include "simulated_device_fixture.hpp"

namespace kelmora::platform::coresim {
namespace {

using objc::Value;
using testing::SimulatedDeviceTest;
namespace indigo = coresim::indigo;

// Walks from the service context to the default device set and compares each device's UUIDString
// with the wanted text. The comparison is case-sensitive, and no match gives a null reference.
objc::ObjectRef find_device_object(const std::string& udid) {
  auto context_class = objc::class_registry().lookup("SimServiceContext");
  EXPECT_TRUE(context_class);
  auto context = context_class->invoke("sharedServiceContextForDeveloperDir:error:",
                                       {Value("/Applications/Xcode.app/Contents/Developer")});
  EXPECT_TRUE(context.ok());
  auto set = context->object()->invoke("defaultDeviceSetWithError:");
  EXPECT_TRUE(set.ok());
  auto devices = set->object()->invoke("availableDevices");
  for (const auto& device : *devices->get<objc::Array>()) {
    auto uuid = device->invoke("UDID").value().object();
    if (*uuid->invoke("UUIDString").value().get<std::string>() == udid) return device;
  }
  return nullptr;
}

// Sends a message through the HID client and waits for its completion; the completion's error.
std::optional<std::string> send(const objc::ObjectRef& client, void* message) {
  // The completion block holds shared ownership of both objects, so one that runs after the
  // five-second wait has given up still writes to live memory.
  auto done = std::make_shared<dispatch::Semaphore>();
  auto result = std::make_shared<std::optional<std::string>>();
  auto completion = objc::make_block([done, result](const objc::Args& args) {
    // An argument that is not a string leaves the result empty, which the tests read as success.
    // The result is written before the signal, so the waiter sees it complete.
    if (auto* text = args[0].get<std::string>()) *result = *text;
    done->signal();
  });
  // The true passed for freeWhenDone hands the message over to the client, so the caller must not
  // free it or use it again.
  auto sent = client->invoke("sendWithMessage:freeWhenDone:completionQueue:completion:",
                             {Value(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message))), Value(true),
                              Value(global_queue_object()), Value(completion)});
  EXPECT_TRUE(sent.ok());
  // A timeout comes back as an error text, so it cannot pass for the empty result of a successful
  // send.
  if (!done->wait_for(std::chrono::seconds(5))) return std::string("no completion");
  return *result;
}

// Builds a one-finger packet of 32 + 2 * 128 = 288 bytes on the heap, for send() to give away.
// Event type 1 stands for finger down and 2 for finger up, which the device logs as began and
// ended. Both records describe the same point.
void* touch_packet(double x, double y, bool down) {
  auto builder = reinterpret_cast<indigo::MouseBuilder>(lookup_symbol("IndigoHIDMessageForMouseNSEvent"));
  indigo::Point p{x, y};
  auto* base = static_cast<std::uint8_t*>(builder(&p, nullptr, 0x32, down ? 1 : 2, 0, 390, 844));
  auto* packet = static_cast<std::uint8_t*>(std::calloc(1, 288));
  indigo::put_u32(packet + 24, 128);
  packet[28] = 2;
  for (std::size_t r : {32u, 160u}) {
    indigo::put_u32(packet + r, 11);
    indigo::put_u64(packet + r + 4, indigo::host_time_ns());
    // The second record gets its coordinates from this copy alone, since the builder was given the
    // same x and y. Only the first record's are written again below.
    std::memcpy(packet + r + 16, base + 48, 112);
  }
  indigo::put_f64(packet + 60, x);
  indigo::put_f64(packet + 68, y);
  indigo::put_u32(packet + 176, 1);
  indigo::put_u32(packet + 180, 2);
  // The payload has been copied twice by now, so the builder's own message is no longer needed;
  // only the packet leaves this function.
  std::free(base);
  return packet;
}

objc::ObjectRef hid_client(const objc::ObjectRef& device) {
  auto cls = objc::class_registry().lookup("SimulatorKit.SimDeviceLegacyHIDClient");
  EXPECT_TRUE(cls);
  auto client = cls->alloc()->invoke("initWithDevice:error:", {Value(device)});
  EXPECT_TRUE(client.ok());
  return client->object();
}

TEST_F(SimulatedDeviceTest, DeviceSetListsTheBootedDeviceByExactUdid) {
  auto device = find_device_object(kUdid);
  ASSERT_TRUE(device);
  EXPECT_EQ(*device->invoke("runtime").value().object()->invoke("identifier").value().get<std::string>(),
            "com.apple.CoreSimulator.SimRuntime.iOS-17-5");
  EXPECT_EQ(*device->invoke("deviceType").value().object()->invoke("name").value().get<std::string>(), "iPhone 15");
  // The same UDID in lower case must not match, because the device reports the upper-case spelling
  // it was booted with.
  EXPECT_FALSE(find_device_object("5a1b2c3d-0000-4000-8000-00000000abcd"));
}

TEST_F(SimulatedDeviceTest, TouchPacketIsDecodedLoggedAndDrawn) {
  auto client = hid_client(find_device_object(kUdid));
  // Taken before the touch, so that a larger sequence later proves a new frame was published and
  // not just the boot picture read again.
  auto before = device_->surface()->sequence();
  EXPECT_EQ(send(client, touch_packet(0.25, 0.75, true)), std::nullopt);

  // The mark is drawn where the finger is, in the frame published after the touch.
  auto frame = device_->surface()->lock_front();
  ASSERT_TRUE(frame);
  EXPECT_GT(frame->sequence(), before);
  // Row 0.75 * 844 = 633 and column 0.25 * 390 = 97 (97.5 cut down), at four bytes a pixel. Rows
  // are stepped by the stride, which may exceed width * 4 because of padding.
  const std::uint8_t* px = frame->pixels() + static_cast<std::size_t>(0.75 * 844) * frame->stride() +
                           static_cast<std::size_t>(0.25 * 390) * 4;
  // The three colour bytes must average above 180, so the check asks for a bright mark without
  // fixing its exact colour. The fourth byte is left out.
  EXPECT_GT(px[0] + px[1] + px[2], 3 * 180);

  EXPECT_EQ(send(client, touch_packet(0.25, 0.75, false)), std::nullopt);
  auto log = events();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["type"], "touch");
  EXPECT_EQ(log[0]["phase"], "began");
  EXPECT_EQ(log[0]["x"], 0.25);
  EXPECT_EQ(log[0]["y"], 0.75);
  EXPECT_EQ(log[0]["fingers"], 1);
  EXPECT_EQ(log[0]["target"], 0x32);
  EXPECT_EQ(log[1]["phase"], "ended");
  // Down and up together leave one entry in the scene, although they wrote two log lines.
  EXPECT_EQ(device_->scene().recent.size(), 1u);
}

TEST_F(SimulatedDeviceTest, HidFaultsReachTheCompletion) {
  auto client = hid_client(find_device_object(kUdid));
  FaultSet f;
  // Refusal goes by target: the same button is refused for 0x32 and accepted for 0x2 while this
  // fault set is active.
  f.refused_targets = {0x32};
  {
    ScopedFaults scoped(f);
    EXPECT_EQ(send(client, indigo::button(3, 1, 0x32)), "HID target 0x32 refused.");
    EXPECT_EQ(send(client, indigo::button(3, 1, 0x2)), std::nullopt);
  }
  // Clearing the set drops the refused target, so the next error can only come from hid_error.
  f = {};
  f.hid_error = "Simulated delivery failure.";
  {
    ScopedFaults scoped(f);
    EXPECT_EQ(send(client, indigo::keyboard_arbitrary(4, 1)), "Simulated delivery failure.");
  }
  EXPECT_EQ(events().size(), 1u);  // only the accepted button
}

// Follows a screen from the device to its callbacks: the adapter host, its screens, then the
// screen object that takes the registration. The surface has to arrive without any touch being
// sent, and a frame callback has to come as well.
TEST_F(SimulatedDeviceTest, ScreenCallbacksDeliverTheSurfaceThenFrames) {
  auto device = find_device_object(kUdid);
  auto getter = reinterpret_cast<SwiftFunction>(lookup_symbol("$sSo9SimDeviceC12SimulatorKitE13screenAdapterAC0cdE0CSgvg"));
  ASSERT_NE(getter, nullptr);
  auto host = getter(device, {}).value().object();
  ASSERT_TRUE(host);
  auto proxy = host->ivar("_screenAdapter")->object();
  ASSERT_TRUE(proxy);
  auto screens_getter = reinterpret_cast<SwiftFunction>(
      lookup_symbol("$s12SimulatorKit22SimDeviceScreenAdapterC7screensSDys6UInt32VAA0cdE0CGvg"));
  auto screens = screens_getter(host, {}).value();
  // Checked before the lookup by key, since at() throws when the key is absent.
  ASSERT_EQ(screens.get<objc::Dictionary>()->size(), 2u);
  auto raw = screens.get<objc::Dictionary>()->at("1").object()->invoke("screen").value().object();

  auto queue = dispatch::SerialQueue::create("test.callbacks");
  // The blocks below capture these locals by reference, so no callback may still run once the test
  // returns. The unregister call and the queue sync at the end see to that.
  dispatch::Semaphore surfaced, framed;
  objc::ObjectRef surface;
  auto on_surface = objc::make_block([&](const objc::Args& args) {
    // Stored before the signal, so the test thread can read it as soon as its wait returns.
    surface = args[0].object();
    surfaced.signal();
  });
  auto on_frame = objc::make_block([&](const objc::Args&) { framed.signal(); });
  auto ignore = objc::make_block([](const objc::Args&) {});
  ASSERT_TRUE(raw->invoke("registerScreenCallbacksWithUUID:callbackQueue:frameCallback:surfacesChangedCallback:"
                          "propertiesChangedCallback:",
                          {Value("CB-1"), Value(queue_object(queue)), Value(on_frame), Value(on_surface), Value(ignore)})
                  .ok());
  ASSERT_TRUE(surfaced.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(surface->invoke("width").value(), Value(std::uint64_t{390}));
  // The object must wrap the very Surface the device draws into, not a second mapping of the same
  // memory.
  EXPECT_EQ(surface->backing<Surface>().get(), device_->surface().get());

  auto client = hid_client(device);
  EXPECT_EQ(send(client, touch_packet(0.5, 0.5, true)), std::nullopt);
  EXPECT_TRUE(framed.wait_for(std::chrono::seconds(5)));
  ASSERT_TRUE(raw->invoke("unregisterScreenCallbacksWithUUID:", {Value("CB-1")}).ok());
  // The queue is serial, so this empty block runs only after callbacks queued earlier have
  // finished with the locals above.
  queue->sync([] {});
}

// Turns the device by two routes, a raw Mach message to the workspace port and a Darwin
// notification, and checks the scene after each.
TEST_F(SimulatedDeviceTest, OrientationMessageReachesTheDeviceThroughTheWorkspacePort) {
  auto device = find_device_object(kUdid);
  auto port = device->invoke("lookup:error:", {Value(std::string(kWorkspacePortName))});
  ASSERT_TRUE(port.ok());
  std::uint8_t message[108] = {};
  indigo::put_u32(message, 0x13);
  // The size word repeats the length of the array, 108 bytes, and the word at offset 8 holds the
  // destination port looked up above.
  indigo::put_u32(message + 4, 108);
  indigo::put_u32(message + 8, static_cast<std::uint32_t>(*port.value().integer()));
  indigo::put_u32(message + 20, 123);
  indigo::put_u32(message + 24, 0x00020032);
  indigo::put_u32(message + 72, 4);
  indigo::put_u32(message + 76, 3);
  EXPECT_EQ(mach_msg_send(message, sizeof message), kMachSendSuccess);
  EXPECT_EQ(device_->scene().orientation, devicehost::Orientation::LandscapeLeft);

  // Only the destination changes, so the different send result is down to the port and not to the
  // message body.
  indigo::put_u32(message + 8, 7);
  EXPECT_EQ(mach_msg_send(message, sizeof message), kMachSendInvalidDest);
  ASSERT_TRUE(device->invoke("postDarwinNotification:error:", {Value("org.tesselweaver.kelmora.rotate.portrait")}).ok());
  EXPECT_EQ(device_->scene().orientation, devicehost::Orientation::Portrait);
  auto log = events();
  ASSERT_EQ(log.size(), 3u);
  // The notification's line comes straight after the first message's, so the send to port 7 logged
  // nothing in between.
  EXPECT_EQ(log[0]["source"], "gsevent");
  EXPECT_EQ(log[1]["name"], "org.tesselweaver.kelmora.rotate.portrait");
}

TEST_F(SimulatedDeviceTest, SimulatorKitImageExportsItsSwiftFunctions) {
  auto image = image_containing_class("SimulatorKit.SimDeviceScreen");
  ASSERT_TRUE(image);
  ASSERT_EQ(indigo::get_u32(image->header), 0xfeedfacfu);
  // The loader's own tools read the image as a Mach-O dylib.
  auto path = dir_.path() / "SimulatorKit";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image->header),
                                              static_cast<std::streamsize>(image->size));
  // Error output goes into the same listing, so a failed search below prints the tool's complaints
  // along with the exports.
  std::string command = "llvm-objdump --macho --exports-trie " + path.string() + " > " + path.string() + ".txt 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream listing(path.string() + ".txt");
  std::string text((std::istreambuf_iterator<char>(listing)), {});
  // Mach-O symbol names carry a leading underscore, which the names given to lookup_symbol() do
  // not have.
  EXPECT_NE(text.find("_$s12SimulatorKit24SimDisplayRenderableViewC7connect6screenyAA15SimDeviceScreenC_tFTj"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("_IndigoHIDMessageForMouseNSEvent"), std::string::npos);
  EXPECT_NE(text.find("[re-export]"), std::string::npos);
  // An export's address plus the slide names its Swift function; builders' slots are not Swift.
  auto at = [&](const std::string& name) {
    // The match starts at the second of two spaces before the name, so the ten characters from pos
    // - 11 are the address, such as 0x00001A40. Base 16 accepts the 0x prefix. A name missing from
    // the listing makes substr throw.
    auto pos = text.find(" _" + name);
    return reinterpret_cast<const void*>(image->slide + std::stoll(text.substr(pos - 11, 10), nullptr, 16));
  };
  EXPECT_EQ(swift_function_at(at("$s12SimulatorKit24SimDisplayRenderableViewC7connect6screenyAA15SimDeviceScreenC_tFTj")),
            reinterpret_cast<SwiftFunction>(lookup_symbol(
                "$s12SimulatorKit24SimDisplayRenderableViewC7connect6screenyAA15SimDeviceScreenC_tFTj")));
  EXPECT_EQ(swift_function_at(at("IndigoHIDMessageForButton")), nullptr);
}

}  // namespace
}  // namespace kelmora::platform::coresim
