#pragma once
// The simulated AccessibilityPlatformTranslation framework: opening it, and its fault switches.
//
// The translator never reaches a device itself. Each of its lookups builds an
// `AXPTranslatorRequest` and hands it to the block its token delegate gives for the lookup's
// token (`accessibilityTranslationDelegateBridgeCallbackWithToken:`); the delegate forwards it
// to the CoreSimulator device of that token, whose response carries the device host's JSON reply
// (platform/coresim/accessibility_requests.hpp). An application's whole element tree comes in one
// request and is kept per token and pid, so platform elements answer every getter from it.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace kelmora::platform::accessibility {

inline constexpr std::string_view kAccessibilityPlatformTranslationPath =
    "/System/Library/PrivateFrameworks/AccessibilityPlatformTranslation.framework/AccessibilityPlatformTranslation";

//! Opens the framework binary at the macOS path `path` (resolved through `host_path`, a real
//! dlopen with immediate binding and global visibility). The first successful open of a path
//! ending in "AccessibilityPlatformTranslation.framework/AccessibilityPlatformTranslation"
//! registers the framework's classes: `AXPTranslator`, `AXPMacPlatformTranslator`,
//! `AXPTranslatorRequest`, `AXPTranslationObject`, `AXPTranslatorResponse`,
//! `AXPMacPlatformElement`. The error is the loader's message.
error::Status open_framework(std::string_view path);

//! How one element of a scene misbehaves: getters it does not answer, getters that raise
//! (`coresim::RaisedException`), and a label handed out as an attributed text object.
struct ElementFault {
  std::set<std::string, std::less<>> missing;
  std::set<std::string, std::less<>> throws;
  bool attributed_label = false;
};

struct AccessibilityFaults {
  //! `+[AXPTranslator sharedInstance]` answers none.
  bool no_shared_instance = false;
  //! The translator finds no application: the frontmost application, the object at a point and
  //! the application of a pid are all none.
  bool no_application_root = false;
  //! `macPlatformElementFromTranslation:` answers none.
  bool no_platform_element = false;
  //! Element faults by the element's identifier, else by its label.
  std::map<std::string, ElementFault, std::less<>> elements;
};

//! A copy of the current set; read at every use.
AccessibilityFaults faults();
void set_faults(AccessibilityFaults set);

class ScopedAccessibilityFaults {
 public:
  explicit ScopedAccessibilityFaults(AccessibilityFaults set);
  ~ScopedAccessibilityFaults();
  ScopedAccessibilityFaults(const ScopedAccessibilityFaults&) = delete;
  ScopedAccessibilityFaults& operator=(const ScopedAccessibilityFaults&) = delete;

 private:
  AccessibilityFaults saved_;
};

}  // namespace kelmora::platform::accessibility
