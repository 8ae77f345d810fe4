#pragma once
// The private booter: boots a simulator through CoreSimulator's own device objects (never with
// `xcrun simctl boot`, which can launch the Simulator application). CoreSimulator is opened
// once per process; a failed open is kept and reported by every later boot. Its own failures
// are errors of the domain "KelMora.PrivateSimulatorBooter"; errors that CoreSimulator returns
// pass on unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"
#include "platform/dispatch/once.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::native::simctl {

inline constexpr std::string_view kPrivateSimulatorBooterDomain = "KelMora.PrivateSimulatorBooter";

//! The codes of "KelMora.PrivateSimulatorBooter".
namespace booter_codes {
inline constexpr std::int64_t kLoad = 1, kContext = 2, kNoDevice = 3, kBoot = 4;
}  // namespace booter_codes

//! An error of the booter's domain.
NativeError ZRPPrivateSimulatorBooterMakeError(std::int64_t code, std::string message);

//! Whether the error's description, lower-cased, says "already booted" or
//! "current state: booted"; false for none.
bool ZRPPrivateBootErrorMeansAlreadyBooted(const std::optional<NativeError>& error);

//! One flat array of the device objects `value` holds: an array as it is, a set (an object
//! answering `allObjects`) as its objects, a dictionary as its values flattened in the
//! dictionary's order (nested dictionaries too); anything else gives nothing.
platform::objc::Array ZRPFlattenCoreSimulatorDevices(const platform::objc::Value& value);

class ZRPPrivateSimulatorBooter {
 public:
  //! Opens CoreSimulator; its error is the dynamic loader's.
  using Loader = std::function<error::Status()>;
  //! The active developer directory.
  using DeveloperDirectory = std::function<std::string()>;

  //! A booter of its own load state (the process has one, behind `bootDeviceWithUDID`).
  ZRPPrivateSimulatorBooter(Loader loader, DeveloperDirectory developer_directory);

  //! Boots the device of `udid` in the default device set with the options {"persist": true};
  //! a device that CoreSimulator reports as booted already counts as booted.
  static error::Result<void, NativeError> bootDeviceWithUDID(std::string_view udid);

  error::Result<void, NativeError> boot(std::string_view udid);

 private:
  error::Result<platform::objc::ObjectRef, NativeError> service_context(const platform::objc::ClassRef& cls);

  Loader loader_;
  DeveloperDirectory developer_directory_;
  platform::dispatch::Once load_once_;
  std::optional<NativeError> load_error_;
};

}  // namespace kelmora::native::simctl
