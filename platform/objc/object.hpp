#pragma once
// A dynamic, reference-counted object: an instance of a `Class`. It answers the selectors of
// its class chain and its own additions, holds the instance variables its classes declare,
// associated values under opaque keys, and optionally a C++ backing object for stand-ins that
// keep per-instance state outside the instance variables.
//
// Per-object switches hide a selector or an instance variable, or make a selector fail, for
// this object only; they take precedence over everything the class says.
//
// Thread-safe; no lock is held while a method runs, so methods may message `self`.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/selector_table.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::objc {

class Object : public std::enable_shared_from_this<Object> {
  struct PrivateTag {};
  friend class Class;

 public:
  //! Instances come from `Class::alloc`.
  Object(PrivateTag, ClassRef cls);

  const ClassRef& object_class() const { return class_; }
  const std::string& class_name() const { return class_->name(); }

  bool responds_to(std::string_view selector) const;
  //! Sends `selector`. An unanswered selector is an error ("-[Class selector]: unrecognized
  //! selector sent to instance 0x…"), so is a selector switched to fail.
  error::Result<Value> invoke(std::string_view selector, const Args& args = {});

  //! The selectors of the object's own class in declaration order (superclasses not walked),
  //! then the ones added to this object alone; hidden selectors left out.
  std::vector<std::string> method_list() const;

  //! The result of a `description` method when the object answers one with text, else
  //! "<ClassName: 0x…>" with the object's address.
  std::string description();

  // Instance variables.
  bool has_ivar(std::string_view name) const;
  //! The current value, or nothing when the object has no such instance variable.
  std::optional<Value> ivar(std::string_view name) const;
  //! Stores `value` (see `ivar_value_for`); an error when there is no such instance variable or
  //! it cannot hold the value.
  error::Status set_ivar(std::string_view name, Value value);

  //! Key-value access: the getter `key` or `isKey`, else the instance variable `_key`,
  //! `_isKey`, `key` or `isKey`; an error when none exists.
  error::Result<Value> value_for_key(std::string_view key);
  //! The setter `setKey:`, else the same instance variables; an error when none exists.
  error::Status set_value_for_key(std::string_view key, Value value);

  //! Adds (or overrides) a selector for this object only.
  void define(std::string selector, Method method);
  //! Adds a selector for this object only that returns `value`.
  void define_value(std::string selector, Value value);

  //! Associated values: kept (strongly) until replaced; none when unset.
  void set_associated(const void* key, Value value);
  Value associated(const void* key) const;

  //! A C++ object owned alongside this one, for stand-ins' per-instance state.
  template <class T>
  void set_backing(std::shared_ptr<T> backing) {
    std::lock_guard lock(mutex_);
    backing_ = std::move(backing);
  }
  //! The backing object when it is a `T`, else null.
  template <class T>
  std::shared_ptr<T> backing() const {
    std::lock_guard lock(mutex_);
    auto* held = std::any_cast<std::shared_ptr<T>>(&backing_);
    return held ? *held : nullptr;
  }

  // Switches for this object.
  void remove_selector(std::string_view selector);
  void fail_selector(std::string_view selector, error::Error failure);
  void remove_ivar(std::string_view name);
  void reset_switches();

 private:
  Resolution<Method> resolve(std::string_view selector) const;
  std::optional<IvarType> ivar_type(std::string_view name) const;
  void store_ivar(const std::string& name, Value value);
  std::optional<std::string> kvc_ivar_name(std::string_view key) const;

  const ClassRef class_;

  mutable std::mutex mutex_;
  SelectorTable<Method> own_;
  std::map<std::string, Value, std::less<>> ivars_;
  std::set<std::string, std::less<>> removed_ivars_;
  std::map<const void*, Value> associated_;
  std::any backing_;
};

}  // namespace kelmora::platform::objc
