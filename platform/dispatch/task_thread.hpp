#pragma once
// One OS thread that runs posted tasks, and timed tasks once they are due, one at a time in
// order. Serial queues and dedicated threads are built on it.
//
// Current-owner stack: while a task runs, the calling thread records which TaskThread it runs
// for. A task handed over with `run_and_wait` inherits the waiting caller's stack, so code
// reached through a chain of synchronous hand-overs still counts as running on every thread of
// the chain (all of them are blocked meanwhile, so running their work inline stays serial).
//
// Lifetime: the OS thread keeps the shared state alive by itself. Destroying a TaskThread stops
// it (tasks not yet started are dropped, unrun) and joins; when the destructor runs on the
// thread itself (a task released the last reference to its owner), the thread is detached and
// ends once that task returns. Joining from a task of another thread that this thread is
// itself waiting for would deadlock; owners must not be released from there.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kelmora::platform::dispatch {

class TaskThread {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  //! Starts the thread; `name` is given to the OS thread (its last 15 bytes, the OS limit).
  explicit TaskThread(const std::string& name);
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  //! Queues `task` after every task already queued; never blocks.
  void post(Task task);
  //! Queues `task` once `when` has passed; timed tasks due at the same instant keep their order.
  void post_at(Clock::time_point when, Task task);
  //! Queues `task` and waits until it has run on the thread. Must not be called from a thread
  //! already on the current-owner stack of this one (run the task inline there instead).
  void run_and_wait(const Task& task);

  //! True when the calling thread runs a task of this thread, directly or through hand-overs.
  bool is_current() const;

  //! Attaches `value` under `key` (null removes it). Neither is owned.
  void set_specific(const void* key, void* value);
  void* specific(const void* key) const;
  //! The value under `key` of the innermost TaskThread the calling thread runs a task for.
  static void* current_specific(const void* key);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace kelmora::platform::dispatch
