/*
 * Boots one simulated device per test and gives the test its handle and its event log. SetUp
 * points the platform root at the overlay before it opens the two frameworks, then boots the
 * device into a temporary directory named after its UDID, where events() later finds the log. A
 * failed step in SetUp is fatal, so the test body does not run.
 */
#pragma once
// A simulated device booted in the test process, with the simulated frameworks opened from the
// build's overlay.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/coresim/frameworks.hpp"
#include "platform/coresim/local_device.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::testing {

inline platform::coresim::DeviceRecord sample_record(std::string udid, bool home_button = false) {
  platform::coresim::DeviceRecord r;
  r.udid = std::move(udid);
  r.name = "Test Phone";
  r.device_type_identifier = "com.apple.CoreSimulator.SimDeviceType.iPhone-15";
  r.device_type_name = "iPhone 15";
  r.runtime_identifier = "com.apple.CoreSimulator.SimRuntime.iOS-17-5";
  r.runtime_name = "iOS 17.5";
  r.family = "iPhone";
  // With scale 1, tests can turn a normalized position straight into a pixel: 0.25 * 390 is column
  // 97.
  r.width = 390;
  r.height = 844;
  r.scale = 1;
  r.home_button = home_button;
  return r;
}

class SimulatedDeviceTest : public ::testing::Test {
 protected:
  static constexpr const char* kUdid = "5A1B2C3D-0000-4000-8000-00000000ABCD";

  void SetUp() override {
    settings_ = std::make_unique<ScopedSettings>(env::Snapshot{{"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY}});
    ASSERT_TRUE(platform::coresim::open_framework(platform::coresim::kCoreSimulatorPath).ok());
    ASSERT_TRUE(platform::coresim::open_framework("/Applications/Xcode.app/Contents/Developer/" +
                                                  std::string(platform::coresim::kSimulatorKitRelativePath))
                    .ok());
    auto device = platform::coresim::LocalDevice::boot(sample_record(kUdid, home_button_), dir_.path() / kUdid);
    ASSERT_TRUE(device.ok()) << device.error().to_string();
    device_ = *device;
  }

  //! The event log's lines as JSON.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / kUdid / "events.ndjson");
    for (std::string line; std::getline(in, line);) out.push_back(kelmora::json::parse_nlohmann(line));
    return out;
  }

  // SetUp() reads this while building the record, so a derived fixture has to set it earlier, for
  // instance in its constructor.
  bool home_button_ = false;
  // Members are destroyed in reverse order: the device handle is dropped first, then the settings,
  // and the directory last.
  TempDir dir_;
  std::unique_ptr<ScopedSettings> settings_;
  std::shared_ptr<platform::coresim::LocalDevice> device_;
};

}  // namespace kelmora::testing
