/*
 * Opens a framework binary through the dynamic loader and, on the first success for each known
 * framework, registers its classes and adds its image. A failed open returns before the flags are
 * touched, so a later call can still register.
 */
#include "platform/coresim/frameworks.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/coresim/appkit_views.hpp"
#include "platform/coresim/framework_classes.hpp"
#include "platform/coresim/symbols.hpp"
#include "platform/host_paths.hpp"

namespace kelmora::platform::coresim {

error::Status open_framework(std::string_view path) {
  auto resolved = host_path(path);
  // Each handle stays open for the life of the process, as a framework does.
  void* handle = dlopen(resolved.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* reason = dlerror();
    return error::Error(reason ? reason : "dlopen(" + resolved.string() + ") failed");
  }
  static std::mutex mutex;
  static bool core_simulator = false, simulator_kit = false;
  // Held through registration, so a second opener returns only once the classes are there; the
  // registration code must not call open_framework itself, as the mutex is not recursive.
  std::lock_guard lock(mutex);
  // Tests the path as asked for, not the resolved host path.
  if (path.ends_with("CoreSimulator.framework/CoreSimulator") && !core_simulator) {
    core_simulator = true;
    register_appkit();
    detail::register_core_simulator();
    detail::add_image(detail::build_simulator_kit_image(std::string(path), {}, {}));
  } else if (path.ends_with("SimulatorKit.framework/SimulatorKit") && !simulator_kit) {
    simulator_kit = true;
    detail::register_simulator_kit();
    detail::add_image(detail::build_simulator_kit_image(std::string(path), detail::simulator_kit_c_exports(),
                                                        detail::simulator_kit_swift_exports()));
  }
  return {};
}

}  // namespace kelmora::platform::coresim
