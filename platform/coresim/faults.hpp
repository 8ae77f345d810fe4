#pragma once
// Fault switches of the simulated CoreSimulator and SimulatorKit, for tests of the error roads.
// One process-wide set, read at every use; `ScopedFaults` installs a set for one test and puts
// the previous one back. Missing selectors and instance variables are switched on the classes
// and objects themselves (platform/objc), not here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::platform::coresim {

//! How a device set hands out its devices.
enum class DeviceCollection { Array, Set, DictionaryByRuntime };

//! What the platform throws for a fault that raises: like an Objective-C exception, it is no
//! std::exception.
struct RaisedException {
  std::string name;
  std::string reason;
};

struct FaultSet {
  //! The screen adapter lists no screens.
  bool no_screens = false;
  //! Screen numbers the adapter lists (default 0 and 1).
  std::vector<std::uint32_t> screen_ids = {0, 1};
  //! Screens never call their surfaces-changed and frame callbacks on their own; frames start
  //! only once a renderable view is connected to the screen (the fallback display road).
  bool no_direct_frames = false;
  //! `sharedServiceContextForDeveloperDir:error:` fails with this text.
  std::optional<std::string> shared_context_error;
  //! `initWithDeveloperDir:connectionType:error:` fails with this text (or, when empty, fails
  //! without an error).
  std::optional<std::string> context_creation_error;
  //! Every CoreSimulator call of the service context and device set fails with this text (for
  //! the mismatch texts of a CoreSimulator that does not match the developer directory).
  std::optional<std::string> core_simulator_error;
  //! Exported symbols (builders and Swift functions) the loader does not find.
  std::set<std::string, std::less<>> missing_symbols;
  //! Builders that return none.
  std::set<std::string, std::less<>> null_builders;
  //! `SimDeviceLegacyHIDClient initWithDevice:error:` fails with this text.
  std::optional<std::string> hid_client_error;
  //! `SimDeviceLegacyHIDClient initWithDevice:error:` throws a `RaisedException`.
  bool hid_client_raises = false;
  //! Every HID delivery completes with this error text.
  std::optional<std::string> hid_error;
  //! Deliveries to these targets complete with "HID target 0x%x refused.".
  std::set<std::uint32_t> refused_targets;
  //! Extra wait before a delivery completes.
  std::chrono::milliseconds hid_latency{0};
  //! Deliveries never complete.
  bool hid_never_complete = false;
  //! The named-port lookup finds no "PurpleWorkspacePort".
  bool no_workspace_port = false;
  //! `defaultDeviceSetWithError:` gives none without an error.
  bool no_device_set = false;
  //! The shape of the answers of `availableDevices` and `devices`: an array, a set (an object
  //! answering `allObjects`) or a dictionary from runtime identifier to an array.
  DeviceCollection device_collection = DeviceCollection::Array;
  //! `availableDevices` answers an empty collection (`devices` still lists every device).
  bool no_available_devices = false;
  //! Extra wait before a device answers an accessibility request
  //! (`sendAccessibilityRequestAsync:completionQueue:completionHandler:`).
  std::chrono::milliseconds accessibility_latency{0};
  //! Accessibility requests are never answered.
  bool accessibility_never_answers = false;
  //! `bootWithOptions:error:` / `bootWithError:` fail with this text instead of booting (the
  //! empty text: they answer NO without an error).
  std::optional<std::string> boot_options_error;
  std::optional<std::string> boot_error;

  bool builder_returns_none(std::string_view name) const { return null_builders.find(name) != null_builders.end(); }
  bool symbol_missing(std::string_view name) const { return missing_symbols.find(name) != missing_symbols.end(); }
};

//! A copy of the current set.
FaultSet faults();
void set_faults(FaultSet set);

class ScopedFaults {
 public:
  explicit ScopedFaults(FaultSet set);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;

 private:
  FaultSet saved_;
};

}  // namespace kelmora::platform::coresim
