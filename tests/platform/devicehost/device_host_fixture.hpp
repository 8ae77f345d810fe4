#pragma once
// A temporary device set with one created device, the build's overlay as platform root, and
// the device booted into its own device host process (shut down at the end).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::testing {

class DeviceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = std::make_unique<ScopedSettings>(env::Snapshot{
        {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY}, {"KELMORA_DEVICE_SET", (dir_.path() / "Devices").string()}});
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
      EXPECT_TRUE(platform::coresim::shutdown_device(set(), udid_).ok());
    }
  }

  platform::coresim::DeviceSet set() const { return platform::coresim::DeviceSet(dir_.path() / "Devices"); }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(set().device_dir(udid_) / "events.ndjson");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::string device_type_ = "iPhone SE (3rd generation)";
  bool boot_ = true;
  TempDir dir_;
  std::unique_ptr<ScopedSettings> settings_;
  std::string udid_;
};

}  // namespace kelmora::testing
