// simctl create and pair: new devices in the simulated device set, and a watch paired with a
// phone.
#include <ostream>

#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/tools/xcrun/simctl.hpp"

namespace kelmora::platform::tools::simctl {

// Settles the device type and the runtime before the device set is opened, so a refused request
// returns before set.create is called. The status is 64 for a wrong argument count, 161 for a type
// or runtime that does not fit, and 1 when the catalog or the creation fails.
int create(Context& context, std::span<const std::string> args) {
  if (args.size() < 2 || args.size() > 3) {
    context.err << "Usage: simctl create <name> <device type id> [<runtime id>]\n";
    return 64;
  }
  auto catalog = load_catalog(context);
  if (!catalog) return 1;
  const auto* type = catalog->device_type(args[1]);
  if (!type) {
    context.err << "Invalid device type: " << args[1] << "\n";
    return 161;
  }
  // Both branches below either set this pointer or return, so it is not null when set.create
  // dereferences it.
  const coresim::Runtime* runtime = nullptr;
  if (args.size() == 3) {
    runtime = catalog->runtime(args[2]);
    if (!runtime) {
      context.err << "Invalid runtime: " << args[2] << "\n";
      return 161;
    }
    if (!runtime->available) {
      context.err << "Runtime " << runtime->identifier << " is not available.\n";
      return 161;
    }
    // One matching family is enough: with two families listed and the type in the second, the flag
    // goes false, then true. An empty list leaves it false and the runtime is refused.
    bool runs = false;
    for (const auto& family : runtime->families) runs = runs || family == type->family;
    if (!runs) {
      context.err << "Incompatible device: " << type->name << " does not run " << runtime->name << ".\n";
      return 161;
    }
  } else {
    runtime = catalog->runtime_for_family(type->family);
    if (!runtime) {
      context.err << "No runtime available for " << type->name << ".\n";
      return 161;
    }
  }
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto created = set.create(args[0], *type, *runtime);
  if (!created.ok()) {
    context.err << created.error().to_string() << "\n";
    return 1;
  }
  context.out << created->udid << "\n";
  return 0;
}

// The order of the arguments matters: the watch comes first, and both are passed on unchecked, so
// set.pair has to judge whether they fit together.
int pair(Context& context, std::span<const std::string> args) {
  if (args.size() != 2) {
    context.err << "Usage: simctl pair <watch device> <phone device>\n";
    return 64;
  }
  auto catalog = load_catalog(context);
  if (!catalog) return 1;
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto paired = set.pair(args[0], args[1], *catalog);
  if (!paired.ok()) {
    context.err << paired.error().to_string() << "\n";
    return 149;
  }
  context.out << *paired << "\n";
  return 0;
}

}  // namespace kelmora::platform::tools::simctl
