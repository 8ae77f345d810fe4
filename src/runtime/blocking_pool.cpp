/*
 * Runs queued jobs on threads started on demand. `spawn` queues a job and then wakes a worker or
 * starts one; a worker takes jobs until it has been idle too long or the pool stops, then lists
 * its id so that `join_ended` can join it. The mutex guards the queue and the counters, but tasks
 * and `cancelled` callbacks run without it, so they may call `spawn` themselves.
 */
#include "runtime/blocking_pool.hpp"

#include <thread>

namespace kelmora::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

// Waits without a limit, even if an earlier `shutdown_for` gave up.
BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::spawn(Task task, Task cancelled) {
  if (any_ended_.load(std::memory_order_relaxed)) join_ended();
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    if (cancelled) cancelled();
    return;
  }
  // The new job counts below: with one idle worker and one job already waiting, 2 > 1 starts
  // another thread, unless the limit is reached.
  queue_.push_back({std::move(task), std::move(cancelled)});
  // A woken worker counts as idle until it has the lock again, so compare with the jobs that
  // wait: each needs a worker of its own.
  if (queue_.size() <= idle_ || threads_ >= max_threads_) {
    lock.unlock();  // the woken worker does not wait for this thread's lock
    work_.notify_one();
    return;
  }
  ++threads_;
  // The new worker first needs the lock held here, so its handle is in `workers_` before its id
  // can reach `ended_`.
  std::thread thread([this] { worker(); });
  auto id = thread.get_id();
  workers_.emplace(id, std::move(thread));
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
    // Destroys what the task captured before the lock is taken again, as those destructors may run
    // code of their own.
    job = {};
    lock.lock();
  }
  --threads_;
  ended_.push_back(std::this_thread::get_id());
  any_ended_.store(true, std::memory_order_relaxed);
  exited_.notify_all();
}

void BlockingPool::join_ended() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto id : ended_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      ended.push_back(std::move(it->second));
      workers_.erase(it);
    }
    ended_.clear();
    any_ended_.store(false, std::memory_order_relaxed);
  }
  // Joined outside the lock, so that other callers and workers do not wait for a thread to exit.
  for (auto& thread : ended) thread.join();
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  // Must not be reached from one of the pool's own tasks: that task's thread would keep `threads_`
  // above zero.
  stop_and_wait(lock, nullptr);
  lock.unlock();
  join_ended();
}

bool BlockingPool::shutdown_for(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  bool ended = stop_and_wait(lock, &deadline);
  lock.unlock();
  join_ended();
  return ended;
}

bool BlockingPool::stop_and_wait(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline) {
  // Set under the lock, so no worker can miss it between testing its condition and going to sleep.
  stopping_ = true;
  std::deque<Job> dropped;
  dropped.swap(queue_);
  lock.unlock();
  work_.notify_all();
  for (auto& job : dropped)
    if (job.cancelled) job.cancelled();
  dropped.clear();
  lock.lock();
  if (!deadline) {
    exited_.wait(lock, [&] { return threads_ == 0; });
    return true;
  }
  return exited_.wait_until(lock, *deadline, [&] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

}  // namespace kelmora::runtime
