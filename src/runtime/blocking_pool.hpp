#pragma once
// The blocking worker pool: threads for calls that block (native calls, child processes, file
// scans), so that the asynchronous workers never wait on them. It grows on demand up to its
// limit, one thread per running task; idle threads end after a while and are joined by the next
// spawn or the shut-down. Shutting it down drops the tasks that have not started (each learns it
// was cancelled) and waits for running ones.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelmora::runtime {

class BlockingPool {
 public:
  using Task = std::function<void()>;

  explicit BlockingPool(std::size_t max_threads = 256, std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  //! `shutdown()`.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  //! Runs `task` once on a worker thread. When the pool shuts down (or has shut down) before
  //! the task starts, `cancelled` runs instead, on the thread that shuts it down (or calls).
  void spawn(Task task, Task cancelled);

  //! Drops queued tasks (running their `cancelled`), then waits for running tasks to end.
  void shutdown();
  //! `shutdown()`, waiting at most `limit`: true when every task has ended (and its thread has
  //! been joined), false when some still run.
  bool shutdown_for(std::chrono::milliseconds limit);

  //! Whether a shut-down has begun (tasks that hand out more work stop taking it).
  bool stopping() const { return stopping_.load(); }

  //! Worker threads alive now (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  struct Job {
    Task task;
    Task cancelled;
  };
  void worker();
  //! Joins the threads that have ended; called without the lock.
  void join_ended();
  bool stop_and_wait(std::unique_lock<std::mutex>& lock, const std::chrono::steady_clock::time_point* deadline);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable exited_;
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> ended_;
  std::atomic<bool> any_ended_{false};  //!< `ended_` is not empty (read without the lock)
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};  //!< written under the lock, read anywhere
};

}  // namespace kelmora::runtime
