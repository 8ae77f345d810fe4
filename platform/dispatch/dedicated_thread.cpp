/*
 * Forwards work to one TaskThread, turning delays into absolute times and choosing between
 * queuing, waiting and running inline.
 */
#include "platform/dispatch/dedicated_thread.hpp"

#include <utility>

namespace kelmora::platform::dispatch {

std::shared_ptr<DedicatedThread> DedicatedThread::create(std::string name, std::string os_name) {
  return std::make_shared<DedicatedThread>(PrivateTag{}, std::move(name), std::move(os_name));
}

// Reads name_, not the moved-from parameter; this relies on name_ being declared before worker_.
DedicatedThread::DedicatedThread(PrivateTag, std::string name, std::string os_name)
    : name_(std::move(name)), worker_(os_name.empty() ? name_ : os_name) {}

void DedicatedThread::perform(Task task, bool wait_until_done) {
  if (!wait_until_done) {
    worker_.post(std::move(task));
  } else if (worker_.is_current()) {
    // Waiting here would block the thread on itself.
    task();
  } else {
    worker_.run_and_wait(task);
  }
}

void DedicatedThread::perform_after(Clock::duration delay, Task task) {
  worker_.post_at(Clock::now() + delay, std::move(task));
}

}  // namespace kelmora::platform::dispatch
