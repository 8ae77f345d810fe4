/*
 * Wraps C++ callables as dynamic objects. The callable is the object's backing, and its exact
 * type, void or value-returning, is what marks the object as a block; the class is not checked.
 * Calls from C++ go straight to the backing, while a message sent to the object reaches the same
 * callable through `invoke`.
 */
#include "platform/objc/block.hpp"

#include "platform/objc/class.hpp"

namespace kelmora::platform::objc {
namespace {

const ClassRef& block_class() {
  // Built on first use and shared by every block; C++ guarantees that concurrent first callers see
  // one initialization.
  static const ClassRef cls = [] {
    auto c = Class::create("NSBlock");
    c->method("invoke", [](Object& self, const Args& args) -> error::Result<Value> {
      if (auto function = self.backing<BlockFunction>()) (*function)(args);
      if (auto function = self.backing<ValueBlockFunction>()) return (*function)(args);
      return Value();
    });
    return c;
  }();
  return cls;
}

}  // namespace

ObjectRef make_block(BlockFunction function) {
  auto block = block_class()->alloc();
  block->set_backing(std::make_shared<BlockFunction>(std::move(function)));
  return block;
}

ObjectRef make_value_block(ValueBlockFunction function) {
  auto block = block_class()->alloc();
  block->set_backing(std::make_shared<ValueBlockFunction>(std::move(function)));
  return block;
}

bool is_block(const Value& value) {
  auto object = value.object();
  return object && (object->backing<BlockFunction>() != nullptr || object->backing<ValueBlockFunction>() != nullptr);
}

bool call_block(const Value& value, const Args& args) {
  return call_value_block(value, args).has_value();
}

std::optional<Value> call_value_block(const Value& value, const Args& args) {
  auto object = value.object();
  if (!object) return std::nullopt;
  if (auto function = object->backing<BlockFunction>()) {
    (*function)(args);
    // An empty Value rather than nullopt: `call_block` reads `has_value()` to tell a block that
    // ran from a value that was no block.
    return Value();
  }
  if (auto function = object->backing<ValueBlockFunction>()) return (*function)(args);
  return std::nullopt;
}

}  // namespace kelmora::platform::objc
