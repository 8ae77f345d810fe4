#pragma once
// One simulated device as the device set records it.
#include <cstdint>
#include <string>

namespace kelmora::platform::coresim {

enum class DeviceState { Shutdown, Booted };

struct DeviceRecord {
  std::string udid;                    //!< upper case
  std::string name;
  std::string device_type_identifier;  //!< "com.apple.CoreSimulator.SimDeviceType.iPhone-15"
  std::string device_type_name;        //!< "iPhone 15"
  std::string runtime_identifier;      //!< "com.apple.CoreSimulator.SimRuntime.iOS-17-5"
  std::string runtime_name;            //!< "iOS 17.5"
  std::string family;                  //!< "iPhone", "iPad", "Apple TV", "Apple Watch"
  std::uint32_t width = 0;             //!< screen pixels, portrait
  std::uint32_t height = 0;
  double scale = 1;
  bool home_button = false;            //!< the chrome has a Home button
  DeviceState state = DeviceState::Shutdown;
  std::string last_booted_at;          //!< ISO 8601, empty when never booted
};

//! "Booted" or "Shutdown".
const char* state_name(DeviceState state);

}  // namespace kelmora::platform::coresim
