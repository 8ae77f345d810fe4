/*
 * Implements classes whose methods, instance variables and switches can change while other threads
 * use them. Each class guards its tables with its own mutex; lookups for instances climb the
 * superclass chain, locking one level at a time, whereas class methods are looked up in this class
 * alone. Callables are copied out under the lock and run after it is released, because the mutex
 * is not recursive and a method may call back into its class. `alloc` builds the object, fills in
 * zero values from the whole chain, then runs the hook.
 */
#include "platform/objc/class.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/objc/object.hpp"

namespace kelmora::platform::objc {

Value ivar_zero_value(IvarType type) {
  switch (type) {
    case IvarType::Object: return {};
    case IvarType::UInt8: return std::uint64_t{0};
    case IvarType::Double: return 0.0;
    case IvarType::Size: return Size{};
    case IvarType::Blob32: return Bytes(32, 0);
    case IvarType::Array: return Array{};
  }
  return {};
}

error::Result<Value> ivar_value_for(IvarType type, Value value) {
  // Each accepted case returns; a rejected value breaks out to the one error below. It has not
  // been moved from by then, so the message can still describe it.
  switch (type) {
    case IvarType::Object:
      if (value.is_none() || value.object()) return value;
      break;
    case IvarType::UInt8:
      // A byte is kept as an unsigned 64-bit integer, matching its zero value: 255 is stored,
      // while 256 and -1 are errors.
      if (auto n = value.integer(); n && *n >= 0 && *n <= 255) return Value(static_cast<std::uint64_t>(*n));
      break;
    case IvarType::Double:
      if (auto n = value.number()) return Value(*n);
      break;
    case IvarType::Size:
      if (value.get<Size>()) return value;
      break;
    case IvarType::Blob32:
      if (auto* bytes = value.get<Bytes>(); bytes && bytes->size() == 32) return value;
      break;
    case IvarType::Array:
      if (value.is_none()) return Value(Array{});
      if (value.get<Array>()) return value;
      break;
  }
  // Indexed by the enumerator's number, so the order must follow IvarType: Blob32 is 4 and picks
  // "a 32-byte blob".
  static constexpr std::string_view kTypeNames[] = {"an object", "a byte", "a double", "a size", "a 32-byte blob", "an array"};
  return error::Error(fmt::format("instance variable of {} cannot hold {} value {}",
                                  kTypeNames[static_cast<int>(type)], Value::kind_name(value.kind()),
                                  value.description()));
}

ClassRef Class::create(std::string name, ClassRef superclass) {
  return std::make_shared<Class>(PrivateTag{}, std::move(name), std::move(superclass));
}

Class::Class(PrivateTag, std::string name, ClassRef superclass)
    : name_(std::move(name)), superclass_(std::move(superclass)) {}

Class& Class::method(std::string selector, Method impl) {
  std::lock_guard lock(mutex_);
  methods_.define(std::move(selector), std::move(impl));
  return *this;
}

Class& Class::class_method(std::string selector, ClassMethod impl) {
  std::lock_guard lock(mutex_);
  class_methods_.define(std::move(selector), std::move(impl));
  return *this;
}

Class& Class::ivar(std::string name, IvarType type) {
  std::lock_guard lock(mutex_);
  // Redeclaring a name changes its type in place, so it keeps its position and has one entry per
  // class.
  auto found = std::find_if(ivars_.begin(), ivars_.end(), [&](const auto& i) { return i.first == name; });
  if (found != ivars_.end()) {
    found->second = type;
  } else {
    ivars_.emplace_back(std::move(name), type);
  }
  return *this;
}

Class& Class::on_alloc(std::function<void(Object&)> init) {
  std::lock_guard lock(mutex_);
  on_alloc_ = std::move(init);
  return *this;
}

std::vector<std::pair<std::string, IvarType>> Class::all_ivars() const {
  // The superclass list is gathered before this class's lock is taken, so two levels are never
  // locked together here.
  auto out = superclass_ ? superclass_->all_ivars() : std::vector<std::pair<std::string, IvarType>>{};
  std::lock_guard lock(mutex_);
  out.insert(out.end(), ivars_.begin(), ivars_.end());
  return out;
}

ObjectRef Class::alloc() {
  auto object = std::make_shared<Object>(Object::PrivateTag{}, shared_from_this());
  // With a name declared at two levels, the subclass's entry is stored last and its zero value
  // wins. Variables switched off by `remove_ivar` get a slot as well, so they hold a value once
  // the switches are reset.
  for (const auto& [name, type] : all_ivars()) object->store_ivar(name, ivar_zero_value(type));
  std::function<void(Object&)> init;
  {
    std::lock_guard lock(mutex_);
    init = on_alloc_;
  }
  // Only this class's own hook runs; one set on a superclass does not.
  if (init) init(*object);
  return object;
}

bool Class::responds_to(std::string_view selector) const {
  std::lock_guard lock(mutex_);
  auto entry = class_methods_.find(selector);
  return !entry.removed && entry.impl.has_value();
}

error::Result<Value> Class::invoke(std::string_view selector, const Args& args) {
  SelectorTable<ClassMethod>::Entry entry;
  {
    std::lock_guard lock(mutex_);
    entry = class_methods_.find(selector);
  }
  // Tested before the failure, so a selector set to fail without a declaration is reported as
  // unrecognized.
  if (entry.removed || !entry.impl) {
    return error::Error(fmt::format("+[{} {}]: unrecognized selector sent to class", name_, selector));
  }
  if (entry.failure) return std::move(*entry.failure);
  return (*entry.impl)(args);
}

SelectorTable<Method>::Entry Class::entry(std::string_view selector) const {
  std::lock_guard lock(mutex_);
  return methods_.find(selector);
}

Resolution<Method> Class::resolve(std::string_view selector) const {
  Resolution<Method> resolution;
  for (const Class* level = this; level != nullptr; level = level->superclass_.get()) {
    if (resolve_level(resolution, level->entry(selector))) return resolution;
  }
  return {};
}

bool Class::instances_respond_to(std::string_view selector) const {
  return resolve(selector).state != Resolution<Method>::State::Absent;
}

std::vector<std::string> Class::method_list() const {
  std::lock_guard lock(mutex_);
  return methods_.names();
}

std::optional<IvarType> Class::ivar_type(std::string_view name) const {
  for (const Class* level = this; level != nullptr; level = level->superclass_.get()) {
    std::lock_guard lock(level->mutex_);
    // The removal is checked before the declarations of the same level, so it hides this level and
    // those above it. Removing a name on a superclass leaves a subclass's own declaration of it
    // visible.
    if (level->removed_ivars_.find(name) != level->removed_ivars_.end()) return std::nullopt;
    for (const auto& [declared, type] : level->ivars_) {
      if (declared == name) return type;
    }
  }
  return std::nullopt;
}

void Class::remove_selector(std::string_view selector) {
  std::lock_guard lock(mutex_);
  methods_.remove(selector);
}

void Class::fail_selector(std::string_view selector, error::Error failure) {
  std::lock_guard lock(mutex_);
  methods_.fail(selector, std::move(failure));
}

void Class::remove_class_selector(std::string_view selector) {
  std::lock_guard lock(mutex_);
  class_methods_.remove(selector);
}

void Class::fail_class_selector(std::string_view selector, error::Error failure) {
  std::lock_guard lock(mutex_);
  class_methods_.fail(selector, std::move(failure));
}

void Class::remove_ivar(std::string_view name) {
  std::lock_guard lock(mutex_);
  removed_ivars_.emplace(name);
}

void Class::reset_switches() {
  std::lock_guard lock(mutex_);
  methods_.reset_switches();
  class_methods_.reset_switches();
  removed_ivars_.clear();
}

}  // namespace kelmora::platform::objc
