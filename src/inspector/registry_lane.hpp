#pragma once
// Registry file jobs of one hub, one after the other in arrival order, on the blocking pool: a
// removal queued after a publish never overtakes it, and the jobs of one process never contend
// for the file lock with each other. The lane does not keep the pool alive.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/blocking_pool.hpp"

namespace kelmora::inspector {

class RegistryLane : public std::enable_shared_from_this<RegistryLane> {
 public:
  using Job = std::function<void()>;

  static std::shared_ptr<RegistryLane> create(std::weak_ptr<runtime::BlockingPool> pool);

  //! Runs `job` on the pool after every job pushed before it; `cancelled` instead (on the calling
  //! or the shutting-down thread) when the pool is gone or shuts down first.
  void push(Job job, Job cancelled);

 private:
  explicit RegistryLane(std::weak_ptr<runtime::BlockingPool> pool) : pool_(std::move(pool)) {}
  struct Entry {
    Job job;
    Job cancelled;
  };
  void drain();
  void cancel_all();

  const std::weak_ptr<runtime::BlockingPool> pool_;
  std::mutex mutex_;
  std::deque<Entry> jobs_;
  bool running_ = false;
};

}  // namespace kelmora::inspector
