#include "runtime/blocking_pool.hpp"

#include <thread>

namespace kelmora::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::spawn(Task task, Task cancelled) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    if (cancelled) cancelled();
    return;
  }
  queue_.push_back({std::move(task), std::move(cancelled)});
  if (idle_ > 0) {
    work_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker(); }).detach();
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const bool woke = work_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for the whole keep-alive
    }
    if (stopping_ || queue_.empty()) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job.task();
    job = {};
    lock.lock();
  }
  --threads_;
  exited_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  work_.notify_all();
  for (auto& job : dropped)
    if (job.cancelled) job.cancelled();
  std::unique_lock lock(mutex_);
  exited_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace kelmora::runtime
