#include "platform/dispatch/dedicated_thread.hpp"

#include <utility>

namespace kelmora::platform::dispatch {

std::shared_ptr<DedicatedThread> DedicatedThread::create(std::string name) {
  return std::make_shared<DedicatedThread>(PrivateTag{}, std::move(name));
}

DedicatedThread::DedicatedThread(PrivateTag, std::string name) : name_(std::move(name)), worker_(name_) {}

void DedicatedThread::perform(Task task, bool wait_until_done) {
  if (!wait_until_done) {
    worker_.post(std::move(task));
  } else if (worker_.is_current()) {
    task();
  } else {
    worker_.run_and_wait(task);
  }
}

void DedicatedThread::perform_after(Clock::duration delay, Task task) {
  worker_.post_at(Clock::now() + delay, std::move(task));
}

}  // namespace kelmora::platform::dispatch
