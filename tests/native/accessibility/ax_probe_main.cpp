// kelmora-ax-probe CASE UDID: two native accessibility snapshots of UDID in a fresh process,
// the first with the fault switch of CASE on, the second with it off again; one JSON line per
// snapshot: {"error"} or {"roots", "labels"}. The set-up errors the accessibility layer stores
// for its process can only be seen this way.
//
// "mismatch" and "other-error" instead read once through the facade while CoreSimulator fails
// with that kind of text, and print {"error", "nativeCalls", "elapsedMs"}.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "native/accessibility/accessibility_bridge.hpp"
#include "native/native_bridge.hpp"
#include "platform/accessibility/translation_framework.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"
#include "text/json.hpp"
#include "zrp_native.h"

namespace objc = kelmora::platform::objc;
namespace coresim = kelmora::platform::coresim;
namespace ax = kelmora::platform::accessibility;

namespace {

// Makes one native read and prints its outcome as a single JSON line. A null return from the C
// call marks failure, and then the error text is used instead; whichever string comes back goes to
// zrp_native_free_string once its content has been copied into JSON.
void snapshot(const std::string& udid) {
  char* error = nullptr;
  char* text = zrp_native_accessibility_snapshot(udid.c_str(), false, 0, 0, 80, false, &error);
  nlohmann::json line;
  if (text) {
    auto parsed = kelmora::json::parse_nlohmann(text);
    line["roots"] = parsed["roots"].size();
    line["labels"] = nlohmann::json::array();
    // `root` is const here, so the lookup cannot insert a missing key: every root must carry
    // "AXLabel", though its value may be null.
    for (const auto& root : parsed["roots"]) line["labels"].push_back(root["AXLabel"]);
    zrp_native_free_string(text);
  } else {
    line["error"] = error ? error : "(none)";
    zrp_native_free_string(error);
  }
  std::printf("%s\n", kelmora::json::dump(line).c_str());
  // Pushes the line out at once, so the first result is already written if the second snapshot
  // hangs or ends the process.
  std::fflush(stdout);
}

//! Loads the frameworks first, so that their classes can be switched.
void load() {
  auto loaded = kelmora::native::accessibility::ZRPAccessibilityBridge::loadAndValidate();
  // A failed load goes to stderr and the run continues, which keeps stdout to JSON lines.
  if (!loaded.ok()) std::fprintf(stderr, "load: %s\n", loaded.error().description.c_str());
}

// Performs one read through the facade with `text` as the CoreSimulator error, counting native
// calls and timing the whole read. The exit code is 0 even when the read fails, because the
// outcome is in the "error" field, where an empty string means success.
int facade(const std::string& udid, const std::string& text) {
  load();
  coresim::FaultSet faults;
  faults.core_simulator_error = text;
  // Set after load(), so loading and validation run without the fault.
  coresim::ScopedFaults scoped(faults);
  auto context = objc::class_registry().lookup("SimServiceContext");
  // Each native call creates one service context: count the creations.
  int calls = 0;
  const std::string selector = "initWithDeveloperDir:connectionType:error:";
  // Copies the implementation before it is replaced below; looking it up inside the wrapper would
  // find the wrapper itself.
  auto original = *context->resolve(selector).impl;
  // The wrapper refers to locals of this function, so nothing may create a service context through
  // it after facade() has returned. main returns straight afterwards.
  context->method(selector, [&](objc::Object& self, const objc::Args& args) {
    ++calls;
    return original(self, args);
  });
  // The timer covers the facade call alone, without loading or set-up, on a clock that does not
  // jump with the system time.
  const auto start = std::chrono::steady_clock::now();
  auto result = kelmora::native::bridge::NativeBridge().accessibility_snapshot_with_options(udid, std::nullopt, 80, false);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  nlohmann::json line{{"nativeCalls", calls}, {"elapsedMs", elapsed.count()}};
  line["error"] = result.ok() ? "" : result.error().message();
  std::printf("%s\n", kelmora::json::dump(line).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelmora-ax-probe CASE UDID\n");
    return 2;
  }
  const std::string which = argv[1], udid = argv[2];
  // These two cases bypass the on/off table and print one line instead of two.
  if (which == "mismatch") return facade(udid, "CoreSimulator.framework was changed while the process was running");
  if (which == "other-error") return facade(udid, "CoreSimulator refused the connection");

  // Each case: switch on, switch off.
  std::map<std::string, std::pair<std::function<void()>, std::function<void()>>> cases;
  // Holds a class between its removal and its return to the registry. It lives in main because the
  // switches capture it by reference, and one variable is enough since a process runs a single
  // case.
  objc::ClassRef saved;
  // The baseline: both switches do nothing, so both snapshots are ordinary reads.
  cases["plain"] = {[] {}, [] {}};
  cases["no-service-context"] = {[&] {
                                   load();
                                   saved = objc::class_registry().lookup("SimServiceContext");
                                   objc::class_registry().remove("SimServiceContext");
                                 },
                                 [&] { objc::class_registry().add(saved); }};
  auto context_fails = [&](std::string text) {
    // `text` is captured by value because the returned function runs after this call has ended and
    // its parameter is gone.
    return [&, text] {
      load();
      objc::class_registry().lookup("SimServiceContext")->remove_class_selector("sharedServiceContextForDeveloperDir:error:");
      coresim::FaultSet faults;
      faults.context_creation_error = text;
      coresim::set_faults(faults);
    };
  };
  // Undoes both halves of context_fails: the selector taken off the class and the stored fault
  // text.
  auto clear_coresim = [] {
    objc::class_registry().lookup("SimServiceContext")->reset_switches();
    coresim::set_faults({});
  };
  cases["context-fails"] = {context_fails(""), clear_coresim};
  cases["context-error"] = {context_fails("Failed to initialize simulator device set."), clear_coresim};
  cases["no-device-set"] = {[] {
                              coresim::FaultSet faults;
                              faults.no_device_set = true;
                              coresim::set_faults(faults);
                            },
                            [] { coresim::set_faults({}); }};
  // Builds the switch pair for one flag, given as a pointer to member. With &no_application_root,
  // for example, the first function sets a fresh fault object in which only that flag was turned
  // on, and the second puts the defaults back.
  auto ax_fault = [](bool ax::AccessibilityFaults::*field) {
    return std::make_pair(
        [field] {
          ax::AccessibilityFaults faults;
          faults.*field = true;
          ax::set_faults(faults);
        },
        std::function<void()>([] { ax::set_faults({}); }));
  };
  cases["no-shared-instance"] = ax_fault(&ax::AccessibilityFaults::no_shared_instance);
  cases["no-root"] = ax_fault(&ax::AccessibilityFaults::no_application_root);
  cases["no-element"] = ax_fault(&ax::AccessibilityFaults::no_platform_element);
  cases["no-translator-class"] = {[&] {
                                    load();
                                    saved = objc::class_registry().lookup("AXPTranslator");
                                    objc::class_registry().remove("AXPTranslator");
                                  },
                                  [&] { objc::class_registry().add(saved); }};
  // Only the selector is removed and the class stays registered, so switching off can look the
  // class up again and needs no saved reference.
  cases["no-bridge-token-delegate"] = {[] {
                                         load();
                                         objc::class_registry().lookup("AXPTranslator")->remove_selector(
                                             "setBridgeTokenDelegate:");
                                       },
                                       [] { objc::class_registry().lookup("AXPTranslator")->reset_switches(); }};
  auto found = cases.find(which);
  if (found == cases.end()) {
    std::fprintf(stderr, "unknown case %s\n", which.c_str());
    return 2;
  }
  // The order is the point of the probe: the second snapshot runs in the same process after the
  // fault is gone, so an error in its line is one that outlived its cause.
  found->second.first();
  snapshot(udid);
  found->second.second();
  snapshot(udid);
  return 0;
}
