/*
 * Waits on a private condition variable that nothing notifies, so only the elapsed span or a stop
 * request ends the sleep.
 */
#include "runtime/stoppable_pause.hpp"

#include <condition_variable>
#include <mutex>

namespace kelmora::runtime {

bool pause_unless_stopped(std::chrono::milliseconds span, const std::stop_token& stop) {
  if (span.count() > 0) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wakeup resumes waiting.
    woken.wait_for(lock, stop, span, [] { return false; });
  }
  return !stop.stop_requested();
}

error::AppError step_stopped_error() {
  return error::AppError::internal("Step stopped: its client went away or the service is stopping.");
}

}  // namespace kelmora::runtime
