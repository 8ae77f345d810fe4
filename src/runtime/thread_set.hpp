#pragma once
// Threads that one owner joins: each runs a piece of work that ends by itself or when its stop
// is called. Finished threads are joined as new ones start; `stop_all` calls every stop, then
// joins every thread, and refuses later spawns.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kelmora::runtime {

class ThreadSet {
 public:
  ThreadSet() = default;
  //! `stop_all()`. Not from one of the set's own threads.
  ~ThreadSet();
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  //! Runs `work` on a new thread. `stop` (may be empty) is called once by `stop_all`, on the
  //! stopping thread and outside any lock, and must make `work` end. False, running nothing,
  //! once stopping; a `std::system_error` when the system refuses the thread.
  bool spawn(std::function<void()> work, std::function<void()> stop = {});
  //! Stops every running thread and joins it; later spawns are refused. Idempotent. Not from
  //! one of the set's own threads.
  void stop_all();
  //! Threads whose work has not returned.
  std::size_t running() const;

 private:
  struct Entry;
  void reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace kelmora::runtime
