#pragma once
// One timer for every session's refresh pump. Each pump is a step that runs when due and says
// when it wants to run next (or that it has ended); steps keep their own schedule (the next
// run is a period after the last planned one, or a period from now when the timer fell
// behind). A threaded timer runs the steps on its one thread; a manual one has no thread and
// runs what is due when told, so tests move their clock by hand.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelmora::simulators::refresh {

class RefreshTimer {
 public:
  //! Microseconds on any clock that does not run backwards while the timer uses it.
  using Clock = std::function<std::uint64_t()>;
  //! One pump step: the wait until its next run, or none when the pump has ended.
  using Step = std::function<std::optional<std::chrono::microseconds>()>;

  //! A timer with its own thread on `clock` (the steady clock when empty).
  static std::shared_ptr<RefreshTimer> threaded(Clock clock = {});
  //! A timer without a thread: `run_due` runs the steps.
  static std::shared_ptr<RefreshTimer> manual(Clock clock);

  //! `stop()`.
  ~RefreshTimer();
  RefreshTimer(const RefreshTimer&) = delete;
  RefreshTimer& operator=(const RefreshTimer&) = delete;

  //! Adds a pump whose first step is due now. Ignored once the timer has stopped.
  void add(Step step);
  //! Runs every step that is due at the clock's time, outside the timer's lock; the number run.
  std::size_t run_due();
  //! Drops every pump and ends (and joins) the thread; a step running on it finishes first.
  //! Not from inside a step.
  void stop();
  //! Pumps that have not ended.
  std::size_t size() const;

  //! The steady clock in microseconds.
  static std::uint64_t steady_clock_us();

 private:
  struct Pump {
    Step step;
    std::uint64_t due_us;
  };
  explicit RefreshTimer(Clock clock);
  void run_thread();

  const Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Pump>> pumps_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelmora::simulators::refresh
