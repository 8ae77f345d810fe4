#pragma once
// The process-wide concurrent queue: a small pool of threads for completion callbacks and other
// short work that needs no ordering. Tasks may run in parallel and in any order. The pool lives
// for the whole process and is never torn down (so a callback still running at exit cannot
// hold the exit up).
#include <functional>
#include <memory>

namespace kelmora::platform::dispatch {

class GlobalQueue {
 public:
  using Task = std::function<void()>;

  //! Queues `task` on the pool; never blocks.
  void async(Task task);

 private:
  friend GlobalQueue& global_queue();
  GlobalQueue();

  struct Pool;
  std::unique_ptr<Pool> pool_;
};

GlobalQueue& global_queue();

}  // namespace kelmora::platform::dispatch
