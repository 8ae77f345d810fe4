#pragma once
// One value with the time it was stored, behind its own mutex: served while younger than a
// given age, replaced whole by the next store. The lock is held only to copy out or store.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace kelmora::android {

using SteadyClock = std::chrono::steady_clock;
//! The time source of the caches (the steady clock unless a test gives its own).
using ClockFn = std::function<SteadyClock::time_point()>;

template <class T>
class TimedCache {
 public:
  //! A copy of the value when one is stored and `now` is less than `max_age` after it was.
  std::optional<T> fresh(SteadyClock::time_point now, SteadyClock::duration max_age) const {
    std::lock_guard lock(mutex_);
    if (!entry_ || now - entry_->first >= max_age) return std::nullopt;
    return entry_->second;
  }

  //! A copy of the value when one is stored and was stored at `since` or later.
  std::optional<T> stored_since(SteadyClock::time_point since) const {
    std::lock_guard lock(mutex_);
    if (!entry_ || entry_->first < since) return std::nullopt;
    return entry_->second;
  }

  void store(SteadyClock::time_point now, T value) {
    std::lock_guard lock(mutex_);
    entry_.emplace(now, std::move(value));
  }

  //! Drops the value: the next reader looks afresh.
  void clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<SteadyClock::time_point, T>> entry_;
};

}  // namespace kelmora::android
