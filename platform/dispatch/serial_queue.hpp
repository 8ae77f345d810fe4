#pragma once
// A labelled serial queue: tasks run one at a time, in the order queued, on the queue's own
// worker thread (one OS thread per queue; the system creates only a few queues, and a thread of
// its own gives each queue a stable thread identity for debugging and for `sync`).
//
// `sync` from a task of this queue, or from code reached from one through other queues' `sync`,
// runs the task inline instead of deadlocking. Queue-specific values are read back for the
// queue whose task the calling thread runs.
//
// Queues are shared: whoever queues work holds a reference. Releasing the last reference drops
// the tasks not yet started and joins the worker; a task may release the last reference to its
// own queue, and the worker then ends after that task. The last reference must not be released
// from a queue that this queue is waiting for in a `sync`.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/dispatch/task_thread.hpp"

namespace kelmora::platform::dispatch {

class SerialQueue {
  struct PrivateTag {};

 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<SerialQueue> create(std::string label);
  SerialQueue(PrivateTag, std::string label);

  const std::string& label() const { return label_; }

  //! Queues `task`; never blocks.
  void async(Task task);
  //! Queues `task` to run once `delay` has passed.
  void after(Clock::duration delay, Task task);

  //! Runs `f` on this queue and returns its result: inline when the caller already runs on
  //! this queue, else on the worker after the tasks queued before it, the caller waiting.
  template <class F>
  std::invoke_result_t<F&> sync(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      sync_task(Task(std::ref(f)));
    } else {
      std::optional<R> result;
      sync_task([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }

  //! True when the calling thread runs a task of this queue (directly or through `sync` calls).
  bool is_current() const { return worker_.is_current(); }

  //! Attaches `value` to this queue under `key`; null removes it. Neither is owned.
  void set_specific(const void* key, void* value) { worker_.set_specific(key, value); }
  void* specific(const void* key) const { return worker_.specific(key); }
  //! The value under `key` of the queue whose task the calling thread runs, else null.
  static void* get_specific(const void* key) { return TaskThread::current_specific(key); }

 private:
  void sync_task(const Task& task);

  std::string label_;
  TaskThread worker_;
};

}  // namespace kelmora::platform::dispatch
