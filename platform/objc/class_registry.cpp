/*
 * Maps names to shared classes under one mutex, and lets a guard swap a class in for a scope. The
 * guard remembers what `add` displaced and gives it back when destroyed.
 */
#include "platform/objc/class_registry.hpp"

#include <utility>

namespace kelmora::platform::objc {

ClassRef ClassRegistry::add(ClassRef cls) {
  std::lock_guard lock(mutex_);
  auto& slot = classes_[cls->name()];
  // A new name starts with a null slot, so null comes back when nothing was replaced.
  return std::exchange(slot, std::move(cls));
}

bool ClassRegistry::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = classes_.find(name);
  if (found == classes_.end()) return false;
  classes_.erase(found);
  return true;
}

ClassRef ClassRegistry::lookup(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto found = classes_.find(name);
  return found == classes_.end() ? nullptr : found->second;
}

ClassRegistry& class_registry() {
  static ClassRegistry registry;
  return registry;
}

ScopedClass::ScopedClass(ClassRegistry& registry, ClassRef cls)
    : registry_(registry), class_(std::move(cls)), replaced_(registry_.add(class_)) {}

ScopedClass::~ScopedClass() {
  // The name was registered anew or removed in the meantime, so that later change stands.
  if (registry_.lookup(class_->name()) != class_) return;
  if (replaced_) {
    registry_.add(replaced_);
  } else {
    registry_.remove(class_->name());
  }
}

}  // namespace kelmora::platform::objc
