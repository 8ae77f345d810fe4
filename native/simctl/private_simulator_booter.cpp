/*
 * Boots one simulator by calling CoreSimulator's Objective-C objects through the runtime wrappers.
 * A boot runs in a fixed order: load the framework once, get a service context, take its default
 * device set, flatten the listed devices, pick the one with the wanted UDID and ask it to boot.
 * Each step needs the object from the step before, and the first failure ends the boot. Selectors
 * that may be absent are probed with responds_to first, and several steps have a second selector
 * to fall back on.
 */
#include "native/simctl/private_simulator_booter.hpp"

#include <algorithm>

#include "native/display/private_frameworks.hpp"
#include "platform/coresim/frameworks.hpp"
#include "platform/objc/class_registry.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::simctl {

namespace objc = platform::objc;

namespace {

using BootResult = error::Result<void, NativeError>;

NativeError booter_error(std::int64_t code, std::string message) {
  return ZRPPrivateSimulatorBooterMakeError(code, std::move(message));
}

// An array's elements go in as they are, and only dictionary values are descended into. So {"a":
// [x, y], "b": {"c": [z]}} adds x, y and z, while a failed allObjects adds nothing.
void flatten_into(const objc::Value& value, objc::Array& out) {
  if (const auto* array = value.get<objc::Array>()) {
    out.insert(out.end(), array->begin(), array->end());
  } else if (const auto* dictionary = value.get<objc::Dictionary>()) {
    for (const auto& [key, member] : *dictionary) flatten_into(member, out);
  } else if (auto object = value.object(); object && object->responds_to("allObjects")) {
    if (auto objects = object->invoke("allObjects"); objects.ok())
      if (const auto* array = objects->get<objc::Array>()) out.insert(out.end(), array->begin(), array->end());
  }
}

//! A selector's answer read as a boot outcome: YES, or NO with CoreSimulator's error (if any).
std::optional<NativeError> boot_failure(const error::Result<objc::Value>& reply, bool& booted) {
  booted = false;
  // An error leaves booted false. A NO without an error also returns nullopt, so callers must test
  // booted and not read nullopt as success.
  if (!reply.ok()) return display::VQPlatformError(reply.error());
  const auto* flag = reply->get<bool>();
  // The answer may arrive as a number instead of a bool: a non-zero integer counts as YES, and an
  // answer that is neither counts as NO.
  booted = flag ? *flag : reply->integer().value_or(0) != 0;
  return std::nullopt;
}

// Gives an empty text when the UDID cannot be read, so such a device is passed over in the search
// for a non-empty UDID instead of ending the boot.
std::string device_udid_text(const objc::ObjectRef& device) {
  if (!device || !device->responds_to("UDID")) return {};
  auto uuid = device->invoke("UDID");
  if (!uuid.ok()) return {};
  auto object = uuid->object();
  if (!object) return {};
  if (object->responds_to("UUIDString")) {
    auto text = object->invoke("UUIDString");
    if (text.ok())
      if (const auto* s = text->get<std::string>()) return *s;
    return {};
  }
  // Reached only for an identifier object that has no UUIDString; its description is then taken as
  // the UDID text.
  return object->description();
}

}  // namespace

NativeError ZRPPrivateSimulatorBooterMakeError(std::int64_t code, std::string message) {
  return {std::string(kPrivateSimulatorBooterDomain), code, std::move(message)};
}

bool ZRPPrivateBootErrorMeansAlreadyBooted(const std::optional<NativeError>& error) {
  // A plain NO carries no error and must not pass for an already booted device.
  if (!error) return false;
  const std::string text = text::ascii_lower(error->description);
  return text.find("already booted") != std::string::npos || text.find("current state: booted") != std::string::npos;
}

objc::Array ZRPFlattenCoreSimulatorDevices(const objc::Value& value) {
  objc::Array out;
  flatten_into(value, out);
  return out;
}

ZRPPrivateSimulatorBooter::ZRPPrivateSimulatorBooter(Loader loader, DeveloperDirectory developer_directory)
    : loader_(std::move(loader)), developer_directory_(std::move(developer_directory)) {}

BootResult ZRPPrivateSimulatorBooter::bootDeviceWithUDID(std::string_view udid) {
  // The static instance holds the load state for the whole process, so callers of this function
  // share one load attempt and its kept error.
  static ZRPPrivateSimulatorBooter shared(
      [] { return platform::coresim::open_framework(platform::coresim::kCoreSimulatorPath); },
      [] { return display::VQActiveDeveloperDirectory(); });
  return shared.boot(udid);
}

error::Result<objc::ObjectRef, NativeError> ZRPPrivateSimulatorBooter::service_context(const objc::ClassRef& cls) {
  const std::string developer_dir = developer_directory_();
  if (cls->responds_to("sharedServiceContextForDeveloperDir:error:")) {
    // A failure here is not reported: the initialiser below gets its turn.
    auto shared = cls->invoke("sharedServiceContextForDeveloperDir:error:", {developer_dir});
    // A successful reply holding no object also falls through to the initialiser.
    if (shared.ok())
      if (auto context = shared->object()) return context;
  }
  // The initialiser is an instance method, so an allocated instance is needed before it can be
  // probed.
  auto instance = cls->alloc();
  if (!instance->responds_to("initWithDeveloperDir:connectionType:error:"))
    return booter_error(booter_codes::kContext, "CoreSimulator did not expose a supported SimServiceContext initializer.");
  auto created = instance->invoke("initWithDeveloperDir:connectionType:error:", {developer_dir, std::int64_t{0}});
  if (!created.ok()) return display::VQPlatformError(created.error());
  if (auto context = created->object()) return context;
  return booter_error(booter_codes::kContext, "Unable to create a CoreSimulator service context for " + developer_dir + ".");
}

BootResult ZRPPrivateSimulatorBooter::boot(std::string_view udid) {
  load_once_.call([this] {
    if (!loader_().ok())
      load_error_ = booter_error(booter_codes::kLoad, "Unable to load CoreSimulator from " +
                                                          std::string(platform::coresim::kCoreSimulatorPath) + ".");
  });
  // The loader is not run again after a failure, so this same error answers later boots on this
  // booter.
  if (load_error_) return *load_error_;

  auto cls = objc::class_registry().lookup("SimServiceContext");
  if (!cls) return booter_error(booter_codes::kContext, "CoreSimulator did not expose SimServiceContext.");
  auto context = service_context(cls);
  if (!context.ok()) return std::move(context).error();

  auto set_reply = (*context)->invoke("defaultDeviceSetWithError:");
  if (!set_reply.ok()) return display::VQPlatformError(set_reply.error());
  auto set = set_reply->object();
  if (!set) return booter_error(booter_codes::kContext, "Unable to access the default CoreSimulator device set.");

  objc::Array devices;
  if (set->responds_to("availableDevices"))
    if (auto available = set->invoke("availableDevices"); available.ok()) devices = ZRPFlattenCoreSimulatorDevices(*available);
  // The wider list is read only when availableDevices is absent, fails or comes back empty. It is
  // not consulted when that list has devices but lacks the wanted one.
  if (devices.empty() && set->responds_to("devices"))
    if (auto all = set->invoke("devices"); all.ok()) devices = ZRPFlattenCoreSimulatorDevices(*all);

  objc::ObjectRef device;
  for (const auto& candidate : devices) {
    // The match is exact, including letter case.
    if (device_udid_text(candidate) == udid) {
      device = candidate;
      break;
    }
  }
  if (!device)
    return booter_error(booter_codes::kNoDevice,
                        "Unable to locate simulator " + std::string(udid) + " inside the CoreSimulator device set.");

  // Holds the most useful error so far, while the two boot selectors are tried in turn.
  std::optional<NativeError> kept;
  bool booted = false;
  if (device->responds_to("bootWithOptions:error:")) {
    objc::Dictionary options{{"persist", objc::Value(true)}};
    kept = boot_failure(device->invoke("bootWithOptions:error:", {objc::Value(std::move(options))}), booted);
    if (booted) return {};
  } else {
    kept = booter_error(booter_codes::kBoot, "CoreSimulator device did not expose bootWithOptions:error:.");
  }
  if (ZRPPrivateBootErrorMeansAlreadyBooted(kept)) return {};
  if (device->responds_to("bootWithError:")) {
    auto failure = boot_failure(device->invoke("bootWithError:"), booted);
    if (booted || ZRPPrivateBootErrorMeansAlreadyBooted(failure)) return {};
    // A second NO without an error must not wipe out the reason the first attempt gave.
    if (failure) kept = std::move(failure);
  }
  if (kept) return *kept;
  // Reached only when no attempt left an error, for example when both selectors answered a plain
  // NO.
  return booter_error(booter_codes::kBoot, "Private CoreSimulator boot failed for " + std::string(udid) + ".");
}

}  // namespace kelmora::native::simctl
