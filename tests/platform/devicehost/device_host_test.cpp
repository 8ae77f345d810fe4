// The device host as its own process: boot, the frameworks' objects reaching it over its
// socket, the event log, frames, the frame tool, shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "device_host_fixture.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "process/run.hpp"

namespace kelmora::platform::coresim {
namespace {

using testing::DeviceHostTest;

std::optional<std::string> deliver(DeviceConnection& device, void* message) {
  auto* bytes = static_cast<std::uint8_t*>(message);
  std::vector<std::uint8_t> copy(bytes, bytes + indigo::message_size({bytes, 32}).value());
  std::free(message);
  dispatch::Semaphore done;
  std::optional<std::string> failure;
  device.deliver_hid(std::move(copy), [&](std::optional<std::string> error) {
    failure = std::move(error);
    done.signal();
  });
  EXPECT_TRUE(done.wait_for(std::chrono::seconds(5)));
  return failure;
}

TEST_F(DeviceHostTest, BootedDeviceIsListedAndReachable) {
  auto record = find_device(udid_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, DeviceState::Booted);
  EXPECT_EQ(record->width, 750u);
  auto again = boot_device(set(), udid_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Unable to boot device in current state: Booted");

  auto device = connect_device(udid_);
  ASSERT_TRUE(device.ok()) << device.error().to_string();
  EXPECT_EQ((*device)->surface()->width(), 750u);
  EXPECT_EQ((*device)->surface()->height(), 1334u);
  EXPECT_GE((*device)->surface()->sequence(), 1u);
}

TEST_F(DeviceHostTest, HidReachesTheHostAndANewFrameIsAnnounced) {
  auto device = connect_device(udid_).value();
  dispatch::Semaphore framed;
  std::atomic<std::uint64_t> last{0};
  auto listener = device->add_frame_listener([&](std::uint64_t seq) {
    last = seq;
    framed.signal();
  });
  indigo::Point p{375, 667};  // pixels: a builder's own message
  EXPECT_EQ(deliver(*device, indigo::mouse_event(&p, nullptr, 0x32, 1, 0, 750, 1334)), std::nullopt);
  ASSERT_TRUE(framed.wait_for(std::chrono::seconds(5)));
  auto frame = device->surface()->lock_front();
  ASSERT_TRUE(frame);
  EXPECT_GE(frame->sequence(), last.load());
  const std::uint8_t* px = frame->pixels() + 667 * frame->stride() + 375 * 4;
  EXPECT_GT(px[0] + px[1] + px[2], 3 * 180);
  device->remove_frame_listener(listener);

  EXPECT_EQ(deliver(*device, indigo::keyboard_arbitrary(4, 1)), std::nullopt);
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
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["phase"], "began");
  EXPECT_EQ(log[0]["x"], 0.5);
  EXPECT_EQ(log[1]["type"], "key");
  EXPECT_EQ(log[2]["type"], "malformed");
}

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
  EXPECT_EQ(log[2]["type"], "home");
  EXPECT_EQ(log[5]["type"], "appSwitcher");
}

TEST_F(DeviceHostTest, FrameToolWritesThePng) {
  auto png = dir_.path() / "frame.png";
  auto ran = process::run(KELMORA_TEST_BIN "/kelmora-simdevice",
                          {"--set", set().root().string(), "frame", udid_, png.string()});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status, 0) << ran->stderr_text;
  std::ifstream in(png, std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  EXPECT_EQ(std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);
}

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

}  // namespace
}  // namespace kelmora::platform::coresim
