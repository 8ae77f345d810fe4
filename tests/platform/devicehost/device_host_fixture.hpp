#pragma once
// A temporary device set with one created device, the build's overlay as platform root, and
// the device booted into its own device host process (shut down at the end); `deliver` sends
// one builder-made Indigo message and waits for the device to apply it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_connection.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "process/run.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::testing {

//! Delivers the message a builder made (and frees it); the device's error text, if any.
inline std::optional<std::string> deliver(platform::coresim::DeviceConnection& device, void* message) {
  auto* bytes = static_cast<std::uint8_t*>(message);
  std::vector<std::uint8_t> copy(bytes, bytes + platform::coresim::indigo::message_size({bytes, 32}).value());
  std::free(message);
  platform::dispatch::Semaphore done;
  std::optional<std::string> failure;
  device.deliver_hid(std::move(copy), [&](std::optional<std::string> error) {
    failure = std::move(error);
    done.signal();
  });
  EXPECT_TRUE(done.wait_for(std::chrono::seconds(5)));
  return failure;
}

class DeviceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::Snapshot settings = extra_settings_;
    settings["KELMORA_PLATFORM_ROOT"] = KELMORA_TEST_OVERLAY;
    settings["KELMORA_DEVICE_SET"] = (dir_.path() / "Devices").string();
    settings_ = std::make_unique<ScopedSettings>(std::move(settings));
    auto catalog = platform::coresim::load_device_catalog();
    ASSERT_TRUE(catalog.ok()) << catalog.error().to_string();
    const auto* type = catalog->device_type(device_type_);
    ASSERT_TRUE(type);
    auto created = set().create("Host Test", *type, *catalog->runtime_for_family(type->family));
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    udid_ = created->udid;
    if (boot_) {
      auto booted = platform::coresim::boot_device(set(), udid_);
      ASSERT_TRUE(booted.ok()) << booted.error().to_string();
    }
  }

  void TearDown() override {
    if (set().host(udid_)) {
      // A host a test killed may still count as running here, while the kernel closes its
      // sockets, and be gone when the shutdown looks again: the device ends shut down either way.
      auto stopped = platform::coresim::shutdown_device(set(), udid_);
      EXPECT_TRUE(stopped.ok() || !set().host(udid_)) << stopped.error().to_string();
    }
  }

  platform::coresim::DeviceSet set() const { return platform::coresim::DeviceSet(dir_.path() / "Devices"); }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(set().device_dir(udid_) / "events.ndjson");
    for (std::string line; std::getline(in, line);) out.push_back(kelmora::json::parse_nlohmann(line));
    return out;
  }

  //! Runs the overlay's xcrun stand-in.
  process::Output xcrun(const std::vector<std::string>& args) {
    auto ran = process::run(KELMORA_TEST_OVERLAY "/usr/bin/xcrun", args);
    EXPECT_TRUE(ran.ok());
    return ran.ok() ? *ran : process::Output{};
  }

  //! `simctl launch` on the fixture's device; the app's pid.
  long launch(const std::string& bundle_id) {
    auto out = xcrun({"simctl", "launch", udid_, bundle_id});
    EXPECT_EQ(out.status, 0) << out.stderr_text;
    return std::stol(out.stdout_text.substr(out.stdout_text.rfind(' ') + 1));
  }

  std::string device_type_ = "iPhone SE (3rd generation)";
  bool boot_ = true;
  //! Settings beside the fixture's own, in place before the device boots.
  env::Snapshot extra_settings_;
  TempDir dir_;
  std::unique_ptr<ScopedSettings> settings_;
  std::string udid_;
};

}  // namespace kelmora::testing
