#include <mutex>

#include "platform/accessibility/translation_framework.hpp"

namespace kelmora::platform::accessibility {
namespace {

std::mutex& faults_mutex() {
  static std::mutex mutex;
  return mutex;
}

AccessibilityFaults& current() {
  static AccessibilityFaults set;
  return set;
}

}  // namespace

AccessibilityFaults faults() {
  std::lock_guard lock(faults_mutex());
  return current();
}

void set_faults(AccessibilityFaults set) {
  std::lock_guard lock(faults_mutex());
  current() = std::move(set);
}

ScopedAccessibilityFaults::ScopedAccessibilityFaults(AccessibilityFaults set) : saved_(faults()) {
  set_faults(std::move(set));
}
ScopedAccessibilityFaults::~ScopedAccessibilityFaults() { set_faults(std::move(saved_)); }

}  // namespace kelmora::platform::accessibility
