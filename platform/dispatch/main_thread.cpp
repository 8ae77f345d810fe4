/*
 * Off the main thread, the queued lambda borrows the caller's task and semaphore, which stay alive
 * because the caller waits for the signal.
 */
#include "platform/dispatch/main_thread.hpp"

#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/semaphore.hpp"

namespace kelmora::platform::dispatch {

void run_on_main_sync_task(const std::function<void()>& task) {
  if (main_queue().is_main_thread()) {
    task();
    return;
  }
  Semaphore done;
  main_queue().async([&task, &done] {
    task();
    done.signal();
  });
  done.wait();
}

}  // namespace kelmora::platform::dispatch
