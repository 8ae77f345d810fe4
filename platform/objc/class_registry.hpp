#pragma once
// Classes by name, as a class-from-string lookup sees them: exact names only, none for a name
// nobody registered. Stand-ins register their classes when they start; tests register their
// own (or replace a stand-in's) for a scope with `ScopedClass`.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/objc/class.hpp"

namespace kelmora::platform::objc {

class ClassRegistry {
 public:
  //! Registers `cls` under its name; returns the class it replaced, if any.
  ClassRef add(ClassRef cls);
  //! Unregisters the class of that name; false when there was none.
  bool remove(std::string_view name);
  //! The class registered under exactly `name`, or null.
  ClassRef lookup(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ClassRef, std::less<>> classes_;
};

//! The process's registry.
ClassRegistry& class_registry();

//! Registers a class for the life of this guard, then puts back whatever it replaced (when the
//! name still maps to the guarded class).
class ScopedClass {
 public:
  ScopedClass(ClassRegistry& registry, ClassRef cls);
  explicit ScopedClass(ClassRef cls) : ScopedClass(class_registry(), std::move(cls)) {}
  ~ScopedClass();
  ScopedClass(const ScopedClass&) = delete;
  ScopedClass& operator=(const ScopedClass&) = delete;

  const ClassRef& get() const { return class_; }
  Class* operator->() const { return class_.get(); }

 private:
  ClassRegistry& registry_;
  ClassRef class_;
  ClassRef replaced_;
};

}  // namespace kelmora::platform::objc
