#pragma once
// Registration of the simulated frameworks' classes and exports, run once when each framework
// is opened (frameworks.hpp).
#include <string>
#include <vector>

#include "platform/coresim/symbols.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::coresim::detail {

void register_core_simulator();
void register_simulator_kit();
//! SimulatorKit's exports, for its image.
std::vector<std::string> simulator_kit_c_exports();
std::vector<ExportedSwift> simulator_kit_swift_exports();
//! The SimDevice object for `udid` as the device set hands it out (for SimulatorKit's use).
objc::ObjectRef device_object_for(const std::string& udid);
//! The UDID a SimDevice object stands for, or empty.
std::string udid_of(const objc::ObjectRef& device);

}  // namespace kelmora::platform::coresim::detail
