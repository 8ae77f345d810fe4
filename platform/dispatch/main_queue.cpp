/*
 * Any thread adds tasks to one shared, mutex-guarded state, and run_until takes them out on its
 * caller's thread. Timers wait in time order and join the back of the ready queue once due.
 */
#include "platform/dispatch/main_queue.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kelmora::platform::dispatch {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<MainQueue::Task> ready;
  std::multimap<MainQueue::Clock::time_point, MainQueue::Task> timers;
  std::thread::id main_thread;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void MainQueue::async(Task task) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.ready.push_back(std::move(task));
  }
  s.wake.notify_one();
}

void MainQueue::after(Clock::time_point when, Task task) {
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.timers.emplace(when, std::move(task));
  }
  s.wake.notify_one();
}

void MainQueue::run_until(Clock::time_point deadline) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    auto now = Clock::now();
    while (!s.timers.empty() && s.timers.begin()->first <= now) {
      s.ready.push_back(std::move(s.timers.begin()->second));
      s.timers.erase(s.timers.begin());
    }
    if (!s.ready.empty()) {
      Task task = std::move(s.ready.front());
      s.ready.pop_front();
      // Unlocked while the task runs, so it can queue more work without deadlocking.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    // Checked only when nothing is ready, so a past deadline still drains the queue, and a task
    // that keeps requeuing itself holds the slice open.
    if (now >= deadline) return;
    auto wake_at = deadline;
    // With a deadline in 100 ms and a timer in 30 ms, it sleeps 30 ms at most.
    if (!s.timers.empty() && s.timers.begin()->first < wake_at) wake_at = s.timers.begin()->first;
    s.wake.wait_until(lock, wake_at);
  }
}

void MainQueue::adopt_current_thread() {
  std::lock_guard lock(state().mutex);
  state().main_thread = std::this_thread::get_id();
}

// False on every thread until one is adopted.
bool MainQueue::is_main_thread() const {
  std::lock_guard lock(state().mutex);
  return state().main_thread == std::this_thread::get_id();
}

MainQueue& main_queue() {
  static MainQueue queue;
  return queue;
}

}  // namespace kelmora::platform::dispatch
