#pragma once
// Dispatch queues as objects, the form in which callers hand callback and completion queues to
// framework methods: an "OS_dispatch_queue" object around a serial queue or the global queue.
#include <functional>
#include <memory>

#include "platform/objc/value.hpp"

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::platform::coresim {

//! An object for `queue` (a new object each call; the queue is shared, not copied).
objc::ObjectRef queue_object(std::shared_ptr<dispatch::SerialQueue> queue);
//! The object of the process's global concurrent queue.
objc::ObjectRef global_queue_object();
//! Runs `task` asynchronously on the queue `queue` holds; false when it holds no queue.
bool dispatch_async_to(const objc::Value& queue, std::function<void()> task);

}  // namespace kelmora::platform::coresim
