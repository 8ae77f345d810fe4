/*
 * Wraps dispatch queues in objects and runs tasks on the queue inside such an object. A null
 * serial queue in the backing stands for the global queue, while an object without this backing is
 * no queue at all.
 */
#include "platform/coresim/queue_object.hpp"

#include "platform/dispatch/global_queue.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::platform::coresim {
namespace {

struct QueueBacking {
  std::shared_ptr<dispatch::SerialQueue> serial;  // null: the global queue
};

const objc::ClassRef& queue_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("OS_dispatch_queue");
    c->method("label", [](objc::Object& self, const objc::Args&) -> error::Result<objc::Value> {
      auto b = self.backing<QueueBacking>();
      // A missing backing also gets the global queue's label here, though dispatch_async_to
      // refuses it.
      return objc::Value(b && b->serial ? b->serial->label() : std::string("com.apple.root.user-initiated-qos"));
    });
    return c;
  }();
  return cls;
}

}  // namespace

objc::ObjectRef queue_object(std::shared_ptr<dispatch::SerialQueue> queue) {
  auto object = queue_class()->alloc();
  object->set_backing(std::make_shared<QueueBacking>(QueueBacking{std::move(queue)}));
  return object;
}

objc::ObjectRef global_queue_object() { return queue_object(nullptr); }

bool dispatch_async_to(const objc::Value& queue, std::function<void()> task) {
  auto object = queue.object();
  auto backing = object ? object->backing<QueueBacking>() : nullptr;
  // The task is dropped here without running, so a caller that must run it has to check for false.
  if (!backing) return false;
  if (backing->serial) {
    backing->serial->async(std::move(task));
  } else {
    dispatch::global_queue().async(std::move(task));
  }
  return true;
}

}  // namespace kelmora::platform::coresim
