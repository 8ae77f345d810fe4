// A touch through the persistent input handle of this process reaches a device host running as
// a process of its own: it is in the host's event log and drawn as a touch mark in the next
// frame (written as PNG by the frame tool).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "native/display/private_frameworks.hpp"
#include "process/run.hpp"
#include "zrp_native.h"
#include "../../platform/devicehost/device_host_fixture.hpp"

namespace kelmora::native::capi {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class InputDeviceHostTest : public testing::DeviceHostTest {
 protected:
  std::filesystem::path frame(const std::string& name) {
    auto out = dir_.path() / name;
    auto written = kelmora::process::run(std::string(KELMORA_TEST_BIN) + "/kelmora-simdevice",
                                {"--set", (dir_.path() / "Devices").string(), "frame", udid_, out.string()});
    EXPECT_TRUE(written.ok() && written->success()) << (written.ok() ? written->stderr_text : written.error().to_string());
    return out;
  }
};

TEST_F(InputDeviceHostTest, TouchFromThisProcessReachesTheDeviceHostProcess) {
  ASSERT_TRUE(display::VQLoadPrivateFrameworks().ok());
  const auto before = read_file(frame("before.png"));

  char* error = nullptr;
  zrp_native_input* input = zrp_native_input_create(udid_.c_str(), &error);
  ASSERT_NE(input, nullptr) << (error ? error : "");
  double width = 0, height = 0;
  ASSERT_TRUE(zrp_native_input_display_size(input, &width, &height));
  EXPECT_EQ(width, 750);  // iPhone SE (3rd generation), from its device-type profile
  EXPECT_EQ(height, 1334);
  ASSERT_TRUE(zrp_native_input_send_touch(input, "began", 0.5, 0.5, &error)) << (error ? error : "");
  // The finger's mark is drawn while it is down (the ring after it lifts lasts only a moment, less
  // than a loaded machine may take to read a frame).
  const auto during_path = frame("during.png");
  ASSERT_TRUE(zrp_native_input_send_touch(input, "ended", 0.5, 0.5, &error)) << (error ? error : "");
  zrp_native_input_destroy(input);

  std::vector<nlohmann::json> touches;
  for (auto& e : events())
    if (e["type"] == "touch") touches.push_back(e);
  ASSERT_EQ(touches.size(), 2u);
  EXPECT_EQ(touches[0]["phase"], "began");
  EXPECT_EQ(touches[1]["phase"], "ended");
  EXPECT_DOUBLE_EQ(touches[0]["x"].get<double>(), 0.5);

  const auto during = read_file(during_path);
  ASSERT_GT(during.size(), 8u);
  EXPECT_EQ(during.substr(1, 3), "PNG");
  EXPECT_TRUE(during != before) << "the touch mark is not in the frame";
  if (const char* keep = std::getenv("KELMORA_KEEP_TOUCH_PNG")) std::filesystem::copy_file(during_path, keep,
                                                                                          std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace kelmora::native::capi
