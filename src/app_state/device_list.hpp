#pragma once
// The device list as clients see it: each iOS record of the inventory with its live display
// state ("privateDisplay"), then the Android emulators' records, booted devices first; and the
// single-device answer taken from a forced listing.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "native/simulator.hpp"
#include "simulators/registry.hpp"

namespace kelmora::runtime {
class BlockingPool;
}

namespace kelmora::app_state {

class DeviceValueTexts;
class SimulatorInventory;

using DeviceValuesDone = std::function<void(error::AppResult<std::vector<nlohmann::json>>)>;
using PayloadDone = std::function<void(error::AppResult<nlohmann::json>)>;

//! What the list reads. The Android functions are the caller's jobs; like the rest of a list's
//! callbacks they must not own the inventory, whose deadline thread may be the one that runs them.
struct DeviceListSources {
  //! The live sessions whose display state the iOS values carry.
  simulators::registry::SessionRegistry registry;
  //! Where a live session's snapshot is taken (it reads the display and encoder).
  std::shared_ptr<runtime::BlockingPool> pool;
  std::shared_ptr<SimulatorInventory> inventory;
  //! The list route's kept value texts.
  std::shared_ptr<DeviceValueTexts> texts;
  //! The device record of every AVD, in AVD list order.
  std::function<void(DeviceValuesDone)> android_values;
  //! {"simulator": <record>} of the AVD of an id; `NotFound` "Unknown Android emulator <id>".
  std::function<void(std::string id, PayloadDone)> android_payload;
};

//! One iOS simulator's device value: the record plus "privateDisplay".
nlohmann::json simulator_device_value(const simulators::registry::SessionRegistry& registry,
                                      const native::bridge::Simulator& simulator);

//! Device values sorted stably, booted ones first (a missing or non-boolean "isBooted" counts
//! as not booted), as the merged list orders its Android values.
void sort_booted_first(std::vector<nlohmann::json>& values);

//! Every device value, booted ones first.
void all_device_values(const DeviceListSources& sources, bool force_refresh, DeviceValuesDone done);
//! {"simulator": <device value>} from a forced listing; `NotFound` "Unknown simulator <id>".
void simulator_payload(const DeviceListSources& sources, std::string id, PayloadDone done);

using DeviceTextsDone = std::function<void(error::AppResult<std::vector<std::shared_ptr<const std::string>>>)>;
//! The compact text of every device value of the cached list (a fresh one when `force_refresh`),
//! booted ones first: those without a live display are kept in `sources.texts` while their
//! records stay the same.
void device_value_texts(const DeviceListSources& sources, bool force_refresh, DeviceTextsDone done);

}  // namespace kelmora::app_state
