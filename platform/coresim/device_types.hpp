#pragma once
// The simulated developer directory's device types and runtimes, read from the table that
// platform/resources generates into the overlay
// (/Library/Developer/CoreSimulator/Profiles/DeviceTypes/index.json, through host_path).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace kelmora::platform::coresim {

struct DeviceType {
  std::string identifier;  //!< "com.apple.CoreSimulator.SimDeviceType.iPhone-15"
  std::string name;        //!< "iPhone 15"
  std::string family;      //!< "iPhone", "iPad", "Apple TV", "Apple Watch"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;
  bool home_button = false;
};

struct Runtime {
  std::string identifier;  //!< "com.apple.CoreSimulator.SimRuntime.iOS-17-5"
  std::string name;        //!< "iOS 17.5"
  std::string platform;    //!< "iOS"
  std::string version;     //!< "17.5"
  std::vector<std::string> families;  //!< device families it runs
};

struct DeviceCatalog {
  std::vector<DeviceType> device_types;
  std::vector<Runtime> runtimes;

  //! By identifier or by name.
  const DeviceType* device_type(std::string_view identifier_or_name) const;
  const Runtime* runtime(std::string_view identifier_or_name) const;
  //! The newest runtime that runs `family`.
  const Runtime* runtime_for_family(std::string_view family) const;
};

inline constexpr std::string_view kDeviceTypeIndexPath = "/Library/Developer/CoreSimulator/Profiles/DeviceTypes/index.json";

//! Reads the catalog (every call reads the file again).
error::Result<DeviceCatalog> load_device_catalog();

}  // namespace kelmora::platform::coresim
