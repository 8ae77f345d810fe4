/*
 * Feeds queued jobs to the pool through at most `width_` drains, each running one job after
 * another. `running_` counts the drains: `spawn` takes a slot, and the drain or `cancel_all` gives
 * it back.
 */
#include "runtime/pool_lane.hpp"

#include <utility>

namespace kelmora::runtime {

std::shared_ptr<PoolLane> PoolLane::create(std::shared_ptr<BlockingPool> pool, std::size_t width) {
  std::weak_ptr<BlockingPool> weak = pool;
  return std::shared_ptr<PoolLane>(new PoolLane(std::move(pool), std::move(weak), width));
}

std::shared_ptr<PoolLane> PoolLane::create_unowned(std::weak_ptr<BlockingPool> pool, std::size_t width) {
  return std::shared_ptr<PoolLane>(new PoolLane(nullptr, std::move(pool), width));
}

void PoolLane::spawn(Task task, Task cancelled) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(task), std::move(cancelled)});
    // A running drain will take this job, because it leaves only after finding the queue empty
    // under this lock.
    if (running_ >= width_) return;
    ++running_;
  }
  auto pool = pool_.lock();
  if (!pool) return cancel_all();
  // The captured pointer keeps the lane alive until its drain has ended or been cancelled.
  auto self = shared_from_this();
  pool->spawn([self] { self->drain(); }, [self] { self->cancel_all(); });
}

void PoolLane::drain() {
  for (;;) {
    if (auto pool = pool_.lock(); !pool || pool->stopping()) return cancel_all();
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        --running_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.task();
  }
}

// The pool has shut down or is gone: no task of this lane will start any more.
void PoolLane::cancel_all() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
    // Gives back the one slot held by whoever called this.
    --running_;
  }
  for (auto& job : dropped)
    if (job.cancelled) job.cancelled();
}

}  // namespace kelmora::runtime
