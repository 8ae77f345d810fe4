/*
 * Runs jobs one at a time by keeping at most one drain task on the pool. The push that starts it
 * sets running_, and drain clears it under the same mutex that finds the queue empty, so no job is
 * left behind.
 */
#include "inspector/registry_lane.hpp"

namespace kelmora::inspector {

std::shared_ptr<RegistryLane> RegistryLane::create(std::weak_ptr<runtime::BlockingPool> pool) {
  return std::shared_ptr<RegistryLane>(new RegistryLane(std::move(pool)));
}

void RegistryLane::push(Job job, Job cancelled) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(job), std::move(cancelled)});
    if (running_) return;
    running_ = true;
  }
  auto pool = pool_.lock();
  if (!pool) return cancel_all();
  pool->spawn([self = shared_from_this()] { self->drain(); }, [self = shared_from_this()] { self->cancel_all(); });
}

void RegistryLane::drain() {
  for (;;) {
    auto pool = pool_.lock();
    if (!pool || pool->stopping()) return cancel_all();
    // Held through next.job(), this reference could become the last one and end the pool on its
    // own worker.
    pool.reset();
    Entry next;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    next.job();
  }
}

void RegistryLane::cancel_all() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
    running_ = false;
  }
  for (auto& entry : dropped)
    if (entry.cancelled) entry.cancelled();
}

}  // namespace kelmora::inspector
