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
  std::string model_identifier;  //!< "iPhone15,4"
  //! Runtime versions packed as major << 16 | minor << 8 | patch, with their dotted texts.
  std::uint32_t min_runtime_version = 0, max_runtime_version = 0;
  std::string min_runtime_version_string, max_runtime_version_string;
};

struct Runtime {
  std::string identifier;  //!< "com.apple.CoreSimulator.SimRuntime.iOS-17-5"
  std::string name;        //!< "iOS 17.5"
  std::string platform;    //!< "iOS"
  std::string version;     //!< "17.5"
  std::vector<std::string> families;  //!< device families it runs
  std::string build_version;          //!< "21F79"
  bool available = true;              //!< an unavailable runtime runs no new device
};

struct DeviceCatalog {
  std::vector<DeviceType> device_types;
  std::vector<Runtime> runtimes;

  //! By identifier or by name.
  const DeviceType* device_type(std::string_view identifier_or_name) const;
  const Runtime* runtime(std::string_view identifier_or_name) const;
  //! The newest available runtime that runs `family`.
  const Runtime* runtime_for_family(std::string_view family) const;
};

inline constexpr std::string_view kDeviceTypeIndexPath = "/Library/Developer/CoreSimulator/Profiles/DeviceTypes/index.json";

//! Reads the catalog (every call reads the file again).
error::Result<DeviceCatalog> load_device_catalog();

}  // namespace kelmora::platform::coresim
