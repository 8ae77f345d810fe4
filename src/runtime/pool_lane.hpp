#pragma once
// Short tasks of one kind on the blocking pool, at most `width` at once. A lane that is busy
// takes the next task without waking another thread, so a stream of small reads costs one
// hand-off per burst rather than one per task.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/blocking_pool.hpp"

namespace kelmora::runtime {

class PoolLane : public std::enable_shared_from_this<PoolLane> {
 public:
  using Task = BlockingPool::Task;

  static std::shared_ptr<PoolLane> create(std::shared_ptr<BlockingPool> pool, std::size_t width);
  //! The same without keeping the pool alive: once it is gone, tasks are cancelled.
  static std::shared_ptr<PoolLane> create_unowned(std::weak_ptr<BlockingPool> pool, std::size_t width);

  //! Runs `task` on the pool in arrival order, or `cancelled` (on the calling or the shutting-down
  //! thread) when the pool has shut down before it started.
  void spawn(Task task, Task cancelled);

 private:
  PoolLane(std::shared_ptr<BlockingPool> owned, std::weak_ptr<BlockingPool> pool, std::size_t width)
      : owned_(std::move(owned)), pool_(std::move(pool)), width_(width == 0 ? 1 : width) {}
  struct Job {
    Task task;
    Task cancelled;
  };
  void drain();
  void cancel_all();

  const std::shared_ptr<BlockingPool> owned_;  //!< none for an unowned lane
  const std::weak_ptr<BlockingPool> pool_;
  const std::size_t width_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
};

}  // namespace kelmora::runtime
