#include "platform/dispatch/task_thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/semaphore.hpp"

namespace kelmora::platform::dispatch {

using Stack = std::vector<const TaskThread::Core*>;

struct TaskThread::Core {
  struct Entry {
    Task task;
    //! The stack the task runs under, this core excluded (a waiting caller's, or empty).
    Stack outer;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Entry> ready;
  std::multimap<Clock::time_point, Task> timers;
  std::map<const void*, void*> specifics;
  bool stopping = false;

  void run();
};

namespace {

thread_local Stack current_stack;

//! Replaces the calling thread's stack for the duration of one task.
class StackScope {
 public:
  StackScope(Stack outer, const TaskThread::Core* core) : saved_(std::move(current_stack)) {
    current_stack = std::move(outer);
    current_stack.push_back(core);
  }
  ~StackScope() { current_stack = std::move(saved_); }
  StackScope(const StackScope&) = delete;
  StackScope& operator=(const StackScope&) = delete;

 private:
  Stack saved_;
};

void name_thread(const std::string& name) {
  // The OS keeps 15 bytes; the end of a dotted label says more than its start.
  std::string shown = name.size() > 15 ? name.substr(name.size() - 15) : name;
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace

void TaskThread::Core::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      ready.push_back({std::move(timers.begin()->second), {}});
      timers.erase(timers.begin());
    }
    if (!ready.empty()) {
      Entry entry = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      {
        // The task is also destroyed inside the scope: its captures may release the owner.
        StackScope scope(std::move(entry.outer), this);
        entry.task();
        entry.task = nullptr;
      }
      lock.lock();
      continue;
    }
    if (timers.empty()) {
      wake.wait(lock);
    } else {
      wake.wait_until(lock, timers.begin()->first);
    }
  }
  // Dropped work is destroyed outside the lock; its captures may own other queues.
  auto dropped_ready = std::move(ready);
  auto dropped_timers = std::move(timers);
  lock.unlock();
}

TaskThread::TaskThread(const std::string& name) : core_(std::make_shared<Core>()) {
  thread_ = std::thread([core = core_, name] {
    name_thread(name);
    core->run();
  });
}

TaskThread::~TaskThread() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own task: the thread cannot join itself. It sees `stopping` once the
    // task returns and ends, holding only the shared core, so letting it go is safe.
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Posting notifies under the lock and touches nothing of `this` afterwards: once the lock is
// released the task may run and release the last reference to this thread's owner.

void TaskThread::post(Task task) {
  Core& core = *core_;
  std::lock_guard lock(core.mutex);
  core.ready.push_back({std::move(task), {}});
  core.wake.notify_all();
}

void TaskThread::post_at(Clock::time_point when, Task task) {
  Core& core = *core_;
  std::lock_guard lock(core.mutex);
  core.timers.emplace(when, std::move(task));
  core.wake.notify_all();
}

void TaskThread::run_and_wait(const Task& task) {
  Semaphore done;
  {
    Core& core = *core_;
    std::lock_guard lock(core.mutex);
    core.ready.push_back({[&task, &done] {
                            task();
                            done.signal();
                          },
                          current_stack});
    core.wake.notify_all();
  }
  done.wait();
}

bool TaskThread::is_current() const {
  return std::find(current_stack.begin(), current_stack.end(), core_.get()) != current_stack.end();
}

void TaskThread::set_specific(const void* key, void* value) {
  std::lock_guard lock(core_->mutex);
  if (value == nullptr) {
    core_->specifics.erase(key);
  } else {
    core_->specifics[key] = value;
  }
}

void* TaskThread::specific(const void* key) const {
  std::lock_guard lock(core_->mutex);
  auto found = core_->specifics.find(key);
  return found == core_->specifics.end() ? nullptr : found->second;
}

void* TaskThread::current_specific(const void* key) {
  if (current_stack.empty()) return nullptr;
  // The innermost entry is always the core of the calling thread, which holds a reference.
  const Core* core = current_stack.back();
  std::lock_guard lock(core->mutex);
  auto found = core->specifics.find(key);
  return found == core->specifics.end() ? nullptr : found->second;
}

}  // namespace kelmora::platform::dispatch
