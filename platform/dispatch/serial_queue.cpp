/*
 * Wraps one TaskThread, whose single worker gives the ordering; delayed tasks join the queue when
 * due.
 */
#include "platform/dispatch/serial_queue.hpp"

#include <utility>

namespace kelmora::platform::dispatch {

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  return std::make_shared<SerialQueue>(PrivateTag{}, std::move(label));
}

SerialQueue::SerialQueue(PrivateTag, std::string label) : label_(std::move(label)), worker_(label_) {}

void SerialQueue::async(Task task) { worker_.post(std::move(task)); }

void SerialQueue::after(Clock::duration delay, Task task) {
  worker_.post_at(Clock::now() + delay, std::move(task));
}

// The task is borrowed, not copied: either branch returns only after it has run.
void SerialQueue::sync_task(const Task& task) {
  if (worker_.is_current()) {
    task();
  } else {
    worker_.run_and_wait(task);
  }
}

}  // namespace kelmora::platform::dispatch
