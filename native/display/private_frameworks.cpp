/*
 * Opens the private simulator frameworks and finds classes, C functions and Swift functions in
 * them at run time. The developer directory decides which SimulatorKit is opened; once it is
 * loaded, one of its classes leads to its mapped image, whose exports are searched by prefix and
 * suffix. Process-wide statics keep the load outcome, the image and the resolved addresses,
 * failures included, so VQLoadPrivateFrameworks has to run before the first prefix lookup.
 */
#include "native/display/private_frameworks.hpp"

#include <map>
#include <mutex>
#include <set>

#include "env/settings.hpp"
#include "native/display/bridge_log.hpp"
#include "native/display/macho_exports.hpp"
#include "native/runtime/core_simulator_mismatch.hpp"
#include "platform/coresim/frameworks.hpp"
#include "platform/coresim/symbols.hpp"
#include "platform/dispatch/once.hpp"
#include "platform/host_paths.hpp"
#include "platform/objc/class_registry.hpp"
#include "process/run.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::display {

namespace objc = platform::objc;
namespace coresim = platform::coresim;

namespace {

constexpr std::string_view kDefaultDeveloperDir = "/Applications/Xcode.app/Contents/Developer";

// Run once per process: SimulatorKit is opened once, from the directory this gave first, and
// every later service context must name that same directory.
std::optional<std::string> run_xcode_select() {
  static platform::dispatch::Once once;
  static std::optional<std::string> printed;
  once.call([] {
    auto output = process::run(platform::host_path("/usr/bin/xcode-select").string(), {"-p"});
    // A failed run leaves the value empty, and that is kept too: the tool is not started again.
    if (output.ok() && output->success()) printed = output->stdout_text;
  });
  return printed;
}

struct SimulatorKitImage {
  std::optional<MachOImage> image;
};

// Goes from a registered class to the image holding it, and from there to the loaded-image entry
// that has the size and slide. This is tried once; a call made before SimulatorKit is loaded fixes
// the empty result for the whole process.
const SimulatorKitImage& simulator_kit_image() {
  static platform::dispatch::Once once;
  static SimulatorKitImage located;
  once.call([] {
    std::string class_name = "SimulatorKit.SimDeviceScreenAdapter";
    // Either class will do, as it serves only to identify the image.
    if (!VQClassNamed(class_name)) class_name = "SimulatorKit.SimDeviceScreen";
    if (!VQClassNamed(class_name)) {
      VQLog("warning: SimulatorKit not yet loaded — cannot locate Mach-O image for symbol resolution");
      return;
    }
    auto owner = coresim::image_containing_class(class_name);
    if (!owner) {
      VQLog("warning: dladdr failed on SimulatorKit class — symbol prefix lookups disabled");
      return;
    }
    for (const auto& image : coresim::loaded_images()) {
      // Matched by header address, which is unique to a loaded image, so no path needs comparing.
      if (image.header == nullptr || image.header != owner->header) continue;
      MachOImage found{{image.header, image.size}, image.slide};
      const std::uint32_t magic = macho_magic(found);
      if (magic != kMachOMagic64 && magic != kMachOCigam64) {
        VQLog("warning: SimulatorKit Mach-O is not 64-bit (magic=0x{:x})", magic);
        return;
      }
      located.image = found;
      return;
    }
    VQLog("warning: SimulatorKit image not found in dyld image list");
  });
  return located;
}

}  // namespace

NativeError VQMakeError(std::int64_t code, std::string message) {
  return {std::string(kPrivateSimulatorDomain), code, std::move(message)};
}

NativeError VQPlatformError(const error::Error& error) {
  // The code is always 0 here; the details of the error survive only in the text.
  return {std::string(kCoreSimulatorErrorDomain), 0, error.to_string()};
}

namespace detail {

// The tool is passed as a callable so that it runs only when the setting is absent or empty.
std::string active_developer_directory(const std::optional<std::string>& developer_dir,
                                       const std::function<std::optional<std::string>()>& xcode_select) {
  if (developer_dir && !developer_dir->empty()) return *developer_dir;
  if (auto printed = xcode_select()) {
    std::string_view first = *printed;
    // Without a line end, find returns npos and the whole text is kept.
    first = first.substr(0, first.find('\n'));
    // The cut comes before the trim, so white space at the start counts towards the 1023 bytes.
    if (first.size() > 1023) first = first.substr(0, 1023);
    first = text::trim(first);
    if (!first.empty()) return std::string(first);
  }
  return std::string(kDefaultDeveloperDir);
}

}  // namespace detail

// The environment is read anew at each call, while the tool's output comes from the first run.
std::string VQActiveDeveloperDirectory() {
  return detail::active_developer_directory(env::get("DEVELOPER_DIR"), run_xcode_select);
}

// CoreSimulator is opened first, and its failure leaves SimulatorKit untried. The outcome is
// final: a later call with another developer directory neither retries nor switches.
BridgeResult<void> VQLoadPrivateFrameworks() {
  static platform::dispatch::Once once;
  static std::optional<NativeError> stored;
  once.call([] {
    const std::string core_simulator(coresim::kCoreSimulatorPath);
    if (!coresim::open_framework(core_simulator).ok()) {
      stored = VQMakeError(1, "Unable to load CoreSimulator from " + core_simulator + ".");
      return;
    }
    std::string simulator_kit = VQActiveDeveloperDirectory();
    // Adds the separator only when the directory does not already end in one.
    if (!simulator_kit.empty() && simulator_kit.back() != '/') simulator_kit += '/';
    simulator_kit += coresim::kSimulatorKitRelativePath;
    if (!coresim::open_framework(simulator_kit).ok()) {
      stored = VQMakeError(1, "Unable to load SimulatorKit from " + simulator_kit + ".");
    }
  });
  if (stored) return *stored;
  return {};
}

objc::ClassRef VQClassNamed(std::string_view name) { return objc::class_registry().lookup(name); }

std::string VQLegacyHIDClientClassName() {
  const std::string tail = std::string("Leg") + "acy" + "HIDClient";
  return std::string("SimulatorKit.SimDevice") + tail;
}

void* VQLookupFunction(std::string_view name) { return coresim::lookup_symbol(name); }

// Two layers of failure: an empty optional means there was nothing to call, while an error inside
// the result came from the call itself.
std::optional<error::Result<objc::Value>> VQCallSwift(SwiftFunctionAddress address, const objc::ObjectRef& self,
                                                      const objc::Args& args) {
  auto function = coresim::swift_function_at(address);
  if (function == nullptr) return std::nullopt;
  return function(self, args);
}

std::optional<objc::Value> VQCallSwiftSelfGetter(const objc::ObjectRef& object, std::string_view exact_symbol_name) {
  if (!object) return std::nullopt;
  void* address = VQLookupFunction(exact_symbol_name);
  auto function = address ? coresim::swift_function_at(address) : nullptr;
  if (function == nullptr) {
    // Names already reported, shared by all threads, so that a getter polled often does not flood
    // the log.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> reported;
    bool first;
    {
      std::lock_guard lock(mutex);
      first = reported.emplace(exact_symbol_name).second;
    }
    // Logged after the lock is released, so other threads do not wait on the log.
    if (first)
      VQLog("warning: dlsym('{}') returned NULL — symbol likely renamed in this Xcode/macOS.", exact_symbol_name);
    return std::nullopt;
  }
  auto value = function(object, {});
  // A getter that was found but failed gives the same empty result as a missing one, without a log
  // line.
  if (!value.ok()) return std::nullopt;
  return std::move(*value);
}

SwiftFunctionAddress VQResolveSwiftSymbol(std::string_view prefix, std::string_view suffix, std::string_view role) {
  static std::mutex mutex;
  static std::map<std::string, std::uintptr_t, std::less<>> cache;
  // The separator keeps pairs apart that would join to the same text, such as "ab" + "c" and "a" +
  // "bc".
  const std::string key = std::string(prefix) + '\x01' + std::string(suffix);
  {
    std::lock_guard lock(mutex);
    // A stored zero is a remembered miss and returns null without another search.
    if (auto found = cache.find(key); found != cache.end()) return reinterpret_cast<SwiftFunctionAddress>(found->second);
  }
  // The search runs without the lock. Two threads may resolve the same key at once, but both
  // search the same fixed image and store the same address.
  std::uintptr_t address = 0;
  const auto& located = simulator_kit_image();
  // With an empty prefix or no located image the address stays zero and is treated as a miss.
  if (!prefix.empty() && located.image) {
    auto search = find_export(*located.image, prefix, suffix);
    switch (search.outcome) {
      case ExportSearch::Outcome::Found: address = search.address; break;
      case ExportSearch::Outcome::NoLinkEdit: VQLog("warning: SimulatorKit Mach-O has no __LINKEDIT segment"); break;
      case ExportSearch::Outcome::NoExportTrie:
        VQLog("warning: SimulatorKit has no LC_DYLD_EXPORTS_TRIE / LC_DYLD_INFO export trie");
        break;
      case ExportSearch::Outcome::NotFound: break;
    }
  }
  if (address == 0) {
    VQLog("warning: SimulatorKit symbol missing — role='{}' prefix='{}' suffix='{}'. Likely renamed in this Xcode; "
          "private bridge will skip this hook.",
          role.empty() ? std::string_view("?") : role, prefix, suffix);
  }
  // Misses are stored as well, so a symbol that is not there costs one walk and not one per call.
  std::lock_guard lock(mutex);
  cache.insert_or_assign(key, address);
  return reinterpret_cast<SwiftFunctionAddress>(address);
}

std::optional<objc::Value> VQCallScreensGetter(const objc::ObjectRef& object) {
  // The two names differ only in the mangled value type of the dictionary. A getter that exists
  // but fails also moves on to the next name.
  for (std::string_view exact : {"$s12SimulatorKit22SimDeviceScreenAdapterC7screensSDys6UInt32VSo0cE0_pGvg",
                                 "$s12SimulatorKit22SimDeviceScreenAdapterC7screensSDys6UInt32VAA0cdE0CGvg"}) {
    if (auto screens = VQCallSwiftSelfGetter(object, exact)) return screens;
  }
  // Leaves the property's type out of the match: the prefix ends after the property name and "vg"
  // is the mangled ending of a getter, so a changed type is still found.
  auto address = VQResolveSwiftSymbol("$s12SimulatorKit22SimDeviceScreenAdapterC7screens", "vg",
                                      "SimDeviceScreenAdapter.screens.getter");
  if (!address) return std::nullopt;
  auto value = VQCallSwift(address, object);
  if (!value || !value->ok()) return std::nullopt;
  // The first dereference opens the optional, the second the result; both were checked above.
  return std::move(**value);
}

}  // namespace kelmora::native::display
