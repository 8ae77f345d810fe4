#pragma once
// The process main queue: work posted from any thread runs on the main thread, only while
// the main thread turns a run-loop slice (`run_until`). Work posted from the main thread
// itself outside a slice waits for the next slice.
#include <chrono>
#include <functional>

namespace kelmora::platform::dispatch {

class MainQueue {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  //! Queues `task` to run on the main thread; never blocks.
  void async(Task task);
  //! Queues `task` to run on the main thread at or after `when`.
  void after(Clock::time_point when, Task task);

  //! Runs queued and due tasks on the calling (main) thread until `deadline`.
  void run_until(Clock::time_point deadline);

  //! Marks the calling thread as the main thread (done once by the application object).
  void adopt_current_thread();
  bool is_main_thread() const;
};

MainQueue& main_queue();

}  // namespace kelmora::platform::dispatch
