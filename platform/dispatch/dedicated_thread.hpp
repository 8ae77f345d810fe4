#pragma once
// A named OS thread with its own task queue and run loop, for work that must always run on the
// same thread (a simulator's accessibility thread). Built like a serial queue, but addressed as a
// thread: `perform` hands it a task, optionally waiting for it.
//
// Shared like a queue; releasing the last reference drops tasks not yet started and joins the
// thread (from one of its own tasks, the thread ends after that task instead).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/task_thread.hpp"

namespace kelmora::platform::dispatch {

class DedicatedThread {
  struct PrivateTag {};

 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  //! `name` is the thread's full name (logs, `name()`); the OS thread is named `os_name`, or the
  //! last 15 bytes of `name` when none is given (the OS keeps 15).
  static std::shared_ptr<DedicatedThread> create(std::string name, std::string os_name = {});
  DedicatedThread(PrivateTag, std::string name, std::string os_name);

  const std::string& name() const { return name_; }

  //! Runs `task` on this thread. With `wait_until_done` the caller waits for it, and a call
  //! made on this thread itself runs the task at once; without, the task is queued (also when
  //! called from this thread) and the call returns.
  void perform(Task task, bool wait_until_done);
  //! Queues `task` to run on this thread once `delay` has passed.
  void perform_after(Clock::duration delay, Task task);

  //! True on this thread while it runs a task (or in code reached from one through waits).
  bool is_current() const { return worker_.is_current(); }

 private:
  std::string name_;
  TaskThread worker_;
};

}  // namespace kelmora::platform::dispatch
