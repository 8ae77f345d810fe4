#pragma once
// A class of dynamic objects: its name, an optional superclass, the instance methods and class
// methods it declares (in declaration order), the instance variables it declares with their
// types, and an optional hook run on every new instance. Classes are shared and may change at
// any time from any thread; the switches below are meant for tests of the error roads and
// apply to present and future instances alike.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "platform/objc/selector_table.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::objc {

//! An instance method: `self` is the receiver.
using Method = std::function<error::Result<Value>(Object& self, const Args& args)>;
//! A class method (class-level state lives in the callable).
using ClassMethod = std::function<error::Result<Value>(const Args& args)>;

//! Instance-variable types: an object reference (none when unset), one byte, a double, a size,
//! a 32-byte blob and an array of objects (empty when unset).
enum class IvarType { Object, UInt8, Double, Size, Blob32, Array };

//! The value a new instance holds in an instance variable of `type`.
Value ivar_zero_value(IvarType type);
//! `value` in the form stored for `type` (integers 0 to 255 for a byte, any number for a
//! double, an object or none, a size, exactly 32 bytes), or an error naming what was given.
error::Result<Value> ivar_value_for(IvarType type, Value value);

class Class : public std::enable_shared_from_this<Class> {
  struct PrivateTag {};

 public:
  static std::shared_ptr<Class> create(std::string name, std::shared_ptr<Class> superclass = nullptr);
  Class(PrivateTag, std::string name, std::shared_ptr<Class> superclass);

  const std::string& name() const { return name_; }
  const std::shared_ptr<Class>& superclass() const { return superclass_; }

  //! Declares (or redefines) an instance method.
  Class& method(std::string selector, Method impl);
  //! Declares (or redefines) a class method.
  Class& class_method(std::string selector, ClassMethod impl);
  //! Declares an instance variable; instances start with its zero value.
  Class& ivar(std::string name, IvarType type);
  //! Runs `init` on every new instance before `alloc` returns it.
  Class& on_alloc(std::function<void(Object&)> init);

  //! A new instance with every declared instance variable (superclasses' too) at its zero value.
  ObjectRef alloc();

  //! Whether the class itself answers `selector` (class methods).
  bool responds_to(std::string_view selector) const;
  //! Sends a class method.
  error::Result<Value> invoke(std::string_view selector, const Args& args = {});
  //! Whether instances answer `selector` (this class or a superclass declares it).
  bool instances_respond_to(std::string_view selector) const;
  //! Instance selectors this class itself declares, in declaration order (superclasses not
  //! included).
  std::vector<std::string> method_list() const;
  //! The type of instance variable `name` when this class or a superclass declares it.
  std::optional<IvarType> ivar_type(std::string_view name) const;

  // Switches.
  void remove_selector(std::string_view selector);
  void fail_selector(std::string_view selector, error::Error failure);
  void remove_class_selector(std::string_view selector);
  void fail_class_selector(std::string_view selector, error::Error failure);
  void remove_ivar(std::string_view name);
  //! Undoes every switch of this class (not of its superclasses).
  void reset_switches();

  //! Resolves an instance selector through this class and its superclasses.
  Resolution<Method> resolve(std::string_view selector) const;

 private:
  SelectorTable<Method>::Entry entry(std::string_view selector) const;
  std::vector<std::pair<std::string, IvarType>> all_ivars() const;

  const std::string name_;
  const std::shared_ptr<Class> superclass_;

  mutable std::mutex mutex_;
  SelectorTable<Method> methods_;
  SelectorTable<ClassMethod> class_methods_;
  std::vector<std::pair<std::string, IvarType>> ivars_;
  std::set<std::string, std::less<>> removed_ivars_;
  std::function<void(Object&)> on_alloc_;
};

using ClassRef = std::shared_ptr<Class>;

}  // namespace kelmora::platform::objc
