#include "platform/objc/block.hpp"

#include "platform/objc/class.hpp"

namespace kelmora::platform::objc {
namespace {

const ClassRef& block_class() {
  static const ClassRef cls = [] {
    auto c = Class::create("NSBlock");
    c->method("invoke", [](Object& self, const Args& args) -> error::Result<Value> {
      if (auto function = self.backing<BlockFunction>()) (*function)(args);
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

bool is_block(const Value& value) {
  auto object = value.object();
  return object && object->backing<BlockFunction>() != nullptr;
}

bool call_block(const Value& value, const Args& args) {
  auto object = value.object();
  if (!object) return false;
  auto function = object->backing<BlockFunction>();
  if (!function) return false;
  (*function)(args);
  return true;
}

}  // namespace kelmora::platform::objc
