/*
 * Implements message sending, instance variables and key-value access for a single object.
 * Messages go through `resolve`, which asks the object's own table first and then the class chain,
 * so overrides and switches act the same for direct messages, key-value getters and `description`.
 * Reads and writes of a variable by name first check with the class that it is declared. The
 * object's mutex is not held while the class is asked or a method runs, so the two locks are never
 * nested and a method may message `self`.
 */
#include "platform/objc/object.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kelmora::platform::objc {
namespace {

std::string capitalized(std::string_view key) {
  std::string out(key);
  // The cast to unsigned char matters because `toupper` is undefined for negative char values.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

Object::Object(PrivateTag, ClassRef cls) : class_(std::move(cls)) {}

Resolution<Method> Object::resolve(std::string_view selector) const {
  Resolution<Method> resolution;
  SelectorTable<Method>::Entry own;
  {
    std::lock_guard lock(mutex_);
    own = own_.find(selector);
  }
  if (resolve_level(resolution, std::move(own))) return resolution;
  auto inherited = class_->resolve(selector);
  // The object's own table can note a failure without holding the method. It then applies only if
  // the class chain supplies one: an inherited method turns into a failing one, while an unknown
  // selector stays absent.
  if (inherited.state == Resolution<Method>::State::Present && resolution.failure) {
    inherited.state = Resolution<Method>::State::Failing;
    inherited.failure = std::move(resolution.failure);
  }
  return inherited;
}

bool Object::responds_to(std::string_view selector) const {
  return resolve(selector).state != Resolution<Method>::State::Absent;
}

error::Result<Value> Object::invoke(std::string_view selector, const Args& args) {
  auto resolution = resolve(selector);
  switch (resolution.state) {
    case Resolution<Method>::State::Absent:
      return error::Error(fmt::format("-[{} {}]: unrecognized selector sent to instance {}", class_name(), selector,
                                      static_cast<const void*>(this)));
    case Resolution<Method>::State::Failing:
      return std::move(*resolution.failure);
    case Resolution<Method>::State::Present:
      break;
  }
  return (*resolution.impl)(*this, args);
}

std::vector<std::string> Object::method_list() const {
  auto names = class_->method_list();
  std::lock_guard lock(mutex_);
  // Drops class selectors hidden for this object. An override of a class method keeps the class's
  // position in the list, and the search below stops it from appearing twice.
  std::erase_if(names, [&](const std::string& name) { return own_.find(name).removed; });
  for (auto& name : own_.names()) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

std::string Object::description() {
  if (responds_to("description")) {
    auto text = invoke("description");
    // A failing method or a non-text result falls through to the address form.
    if (text.ok() && text->get<std::string>()) return *text->get<std::string>();
  }
  return fmt::format("<{}: {}>", class_name(), static_cast<const void*>(this));
}

std::optional<IvarType> Object::ivar_type(std::string_view name) const {
  auto type = class_->ivar_type(name);
  std::lock_guard lock(mutex_);
  if (removed_ivars_.find(name) != removed_ivars_.end()) return std::nullopt;
  return type;
}

bool Object::has_ivar(std::string_view name) const { return ivar_type(name).has_value(); }

std::optional<Value> Object::ivar(std::string_view name) const {
  auto type = ivar_type(name);
  if (!type) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (auto found = ivars_.find(name); found != ivars_.end()) return found->second;
  // Declared after this object was made.
  return ivar_zero_value(*type);
}

error::Status Object::set_ivar(std::string_view name, Value value) {
  auto type = ivar_type(name);
  if (!type) return error::Error(fmt::format("{} has no instance variable named {}", class_name(), name));
  auto stored = ivar_value_for(*type, std::move(value));
  if (!stored.ok()) return std::move(stored).error().context(fmt::format("set {}.{}", class_name(), name));
  store_ivar(std::string(name), std::move(*stored));
  return {};
}

void Object::store_ivar(const std::string& name, Value value) {
  std::lock_guard lock(mutex_);
  // Inserts as well as assigns: `alloc` fills fresh slots here, and `set_ivar` can reach a
  // variable that has no slot yet.
  ivars_.insert_or_assign(name, std::move(value));
}

std::optional<std::string> Object::kvc_ivar_name(std::string_view key) const {
  const std::string cap = capitalized(key);
  // The first declared name wins: for `enabled` the order is `_enabled`, `_isEnabled`, `enabled`,
  // `isEnabled`.
  for (std::string name : {"_" + std::string(key), "_is" + cap, std::string(key), "is" + cap}) {
    if (has_ivar(name)) return name;
  }
  return std::nullopt;
}

error::Result<Value> Object::value_for_key(std::string_view key) {
  // A selector set to fail still counts as answered, so its error is returned and the instance
  // variables are not tried.
  if (responds_to(key)) return invoke(key);
  if (std::string getter = "is" + capitalized(key); responds_to(getter)) return invoke(getter);
  if (auto name = kvc_ivar_name(key)) {
    if (auto value = ivar(*name)) return *value;
  }
  return error::Error(fmt::format("{} is not key-value coding compliant for the key {}", description(), key));
}

error::Status Object::set_value_for_key(std::string_view key, Value value) {
  // For `enabled` this looks for `setEnabled:`. The value is moved only when that setter exists,
  // so it is intact for the variable path below.
  if (std::string setter = "set" + capitalized(key) + ":"; responds_to(setter)) {
    auto result = invoke(setter, {std::move(value)});
    if (!result.ok()) return std::move(result).error();
    return {};
  }
  if (auto name = kvc_ivar_name(key)) return set_ivar(*name, std::move(value));
  return error::Error(fmt::format("{} is not key-value coding compliant for the key {}", description(), key));
}

void Object::define(std::string selector, Method method) {
  std::lock_guard lock(mutex_);
  own_.define(std::move(selector), std::move(method));
}

void Object::define_value(std::string selector, Value value) {
  define(std::move(selector), [value = std::move(value)](Object&, const Args&) -> error::Result<Value> { return value; });
}

void Object::set_associated(const void* key, Value value) {
  std::lock_guard lock(mutex_);
  // Storing none erases the entry; `associated` answers none for a missing key, so readers see no
  // difference.
  if (value.is_none()) {
    associated_.erase(key);
  } else {
    associated_.insert_or_assign(key, std::move(value));
  }
}

Value Object::associated(const void* key) const {
  std::lock_guard lock(mutex_);
  auto found = associated_.find(key);
  return found == associated_.end() ? Value() : found->second;
}

void Object::remove_selector(std::string_view selector) {
  std::lock_guard lock(mutex_);
  own_.remove(selector);
}

void Object::fail_selector(std::string_view selector, error::Error failure) {
  std::lock_guard lock(mutex_);
  own_.fail(selector, std::move(failure));
}

void Object::remove_ivar(std::string_view name) {
  std::lock_guard lock(mutex_);
  // The stored value stays in `ivars_`, so `reset_switches` brings the variable back with what it
  // held.
  removed_ivars_.emplace(name);
}

void Object::reset_switches() {
  std::lock_guard lock(mutex_);
  own_.reset_switches();
  removed_ivars_.clear();
}

}  // namespace kelmora::platform::objc
