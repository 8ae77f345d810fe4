#pragma once
// A state whose native accessibility reads, clock and timer are the test's: reads answer from
// a script (each may move the clock on or wait to be released), pauses run at once or wait to
// be fired, and every requested delay is recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility/native_read.hpp"
#include "app_state/app_state.hpp"
#include "inspector_client/session.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "accessibility/runtime.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::api::routes::testing {

using namespace std::chrono_literals;

class FakeAccessibility {
 public:
  using Duration = std::chrono::steady_clock::duration;

  //! One scripted native read.
  struct Read {
    error::AppResult<nlohmann::json> result = nlohmann::json::object();
    Duration takes = Duration::zero();  //!< the clock moves on by this much during the read
    bool held = false;                  //!< waits for `release()` before answering
  };
  //! What a read was asked for.
  struct Call {
    std::string udid;
    std::optional<native::bridge::AccessibilityPoint> point;
    std::optional<std::size_t> max_depth;
    bool interactive_only;
    //! How long the caller waits for it.
    std::chrono::milliseconds limit{0};
  };

  FakeAccessibility() : state(AppState::create(config::Config{})) {
    auto runtime = std::make_shared<accessibility::AccessibilityRuntime>();
    runtime->native_read = [this](const std::string& udid, std::optional<native::bridge::AccessibilityPoint> point,
                                  std::optional<std::size_t> max_depth, bool interactive, std::chrono::milliseconds limit) {
      return read(Call{udid, point, max_depth, interactive, limit});
    };
    runtime->now = [this] { return now(); };
    runtime->after = [this](Duration delay, std::function<void()> then) { after(delay, std::move(then)); };
    runtime->inspector_discovery = [this](const std::string& udid, std::function<void(error::Result<InspectorSession, std::string>)> done) {
      discover(udid, std::move(done));
    };
    state.accessibility_runtime = runtime;
  }
  ~FakeAccessibility() {
    release();
    state.blocking_pool->shutdown();
  }

  //! The in-app inspector session every discovery finds, or none (the discovery fails).
  void set_inspector_session(std::optional<InspectorSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
  }
  std::size_t discoveries() {
    std::lock_guard lock(mutex_);
    return discoveries_;
  }

  //! Reads answer in this order; once the script is used up, `otherwise` answers.
  void script(std::vector<Read> reads) {
    std::lock_guard lock(mutex_);
    for (auto& r : reads) script_.push_back(std::move(r));
  }
  Read otherwise;
  //! Delays that wait for `fire`, with every delay of a second or more (the read bounds, what is
  //! left of a deadline); every other one runs at once (and moves the clock on).
  std::set<Duration> held = {8s};
  bool is_held(Duration d) const { return held.contains(d) || d >= 1s; }

  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{} + 1h + clock_;
  }
  void advance(Duration by) {
    std::lock_guard lock(mutex_);
    clock_ += by;
  }

  //! Lets held reads answer.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  //! Waits until a delay of exactly `delay` is pending, then runs it here.
  void fire(Duration delay) {
    std::function<void()> then;
    {
      std::unique_lock lock(mutex_);
      auto found = [&] {
        for (auto it = pending_.begin(); it != pending_.end(); ++it)
          if (it->first == delay) return it;
        return pending_.end();
      };
      changed_.wait(lock, [&] { return found() != pending_.end(); });
      auto it = found();
      then = std::move(it->second);
      pending_.erase(it);
    }
    then();
  }
  //! Waits until `n` reads have started.
  void wait_for_reads(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Duration> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  //! The delays asked for that are not held, in order.
  std::vector<Duration> pauses() {
    std::vector<Duration> out;
    for (auto d : delays())
      if (!is_held(d)) out.push_back(d);
    return out;
  }
  //! Waits until `n` delays of exactly `delay` wait for `fire`.
  void wait_pending(Duration delay, std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      std::size_t count = 0;
      for (const auto& [d, then] : pending_) count += d == delay;
      return count >= n;
    });
  }

  AppState state;

  //! The state's native reads: the scripted runtime, the state's pool and metrics.
  accessibility::NativeSnapshotReads native_reads() const { return {state.accessibility_runtime, state.blocking_pool, state.metrics}; }

 private:
  error::AppResult<nlohmann::json> read(Call call) {
    Read r;
    {
      std::unique_lock lock(mutex_);
      calls_.push_back(std::move(call));
      if (!script_.empty()) {
        r = std::move(script_.front());
        script_.pop_front();
      } else {
        r = otherwise;
      }
      changed_.notify_all();
      if (r.held) changed_.wait(lock, [&] { return released_; });
      clock_ += r.takes;
    }
    return std::move(r.result);
  }

  void discover(const std::string& udid, std::function<void(error::Result<InspectorSession, std::string>)> done) {
    std::optional<InspectorSession> session;
    {
      std::lock_guard lock(mutex_);
      ++discoveries_;
      session = session_;
    }
    if (session) return done(std::move(*session));
    done("No in-app inspector for " + udid + " in this test.");
  }

  void after(Duration delay, std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
      if (is_held(delay)) {
        pending_.emplace_back(delay, std::move(then));
        changed_.notify_all();
        return;
      }
      clock_ += delay;
    }
    then();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Duration clock_ = Duration::zero();
  std::deque<Read> script_;
  std::vector<Call> calls_;
  std::vector<Duration> delays_;
  std::vector<std::pair<Duration, std::function<void()>>> pending_;
  bool released_ = false;
  std::optional<InspectorSession> session_;
  std::size_t discoveries_ = 0;
};

//! Waits for a continuation's single answer.
template <class T>
class Answer {
 public:
  std::function<void(T)> callback() {
    return [this](T value) {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (!value_) value_.emplace(std::move(value));
      changed_.notify_all();
    };
  }
  T& get() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
  int calls_ = 0;
};

using SnapshotAnswer = Answer<error::AppResult<nlohmann::json>>;
using TreeAnswer = Answer<error::AppResult<accessibility::SharedSnapshot>>;

}  // namespace kelmora::api::routes::testing
