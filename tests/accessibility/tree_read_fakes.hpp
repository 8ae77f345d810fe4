#pragma once
// Tree reads answered from a script on a clock of the test's: each read may move the clock on,
// pauses move it by their length and run from the test's loop (never nested in the read that
// asked), so a wait of any length runs at once and in order.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility/wait.hpp"

namespace kelmora::accessibility::testing {

class ScriptedTreeReads {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct Call {
    bool cached;  //!< the cached read, not a fresh one
    TreeReadOptions options;
    Duration at;  //!< clock time of the read
  };

  //! Answers of the reads in order; when used up, `otherwise`.
  std::deque<error::AppResult<nlohmann::json>> script;
  error::AppResult<nlohmann::json> otherwise = nlohmann::json{{"roots", nlohmann::json::array()}};
  //! How far each read moves the clock.
  Duration read_takes = Duration::zero();

  std::vector<Call> calls;
  std::vector<Duration> pauses;

  AccessibilityWaitReads reads() {
    AccessibilityWaitReads out;
    out.cached = [this](TreeReadOptions options, TreeDone done) { answer(true, std::move(options), std::move(done)); };
    out.refresh = [this](TreeReadOptions options, TreeDone done) { answer(false, std::move(options), std::move(done)); };
    out.now = [this] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + clock_; };
    out.after = [this](Duration delay, std::function<void()> then) {
      pauses.push_back(delay);
      pending_.push_back({clock_ + delay, std::move(then)});
    };
    return out;
  }

  //! Runs pauses, the earliest due first (the clock moves on to it), until none is left (or
  //! `limit` ran).
  void drain(std::size_t limit = 1'000'000) {
    while (!pending_.empty() && limit-- > 0) {
      auto next = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
      auto [due, then] = std::move(*next);
      pending_.erase(next);
      clock_ = std::max(clock_, due);
      then();
    }
  }

  Duration elapsed() const { return clock_; }

 private:
  void answer(bool cached, TreeReadOptions options, TreeDone done) {
    calls.push_back({cached, std::move(options), clock_});
    clock_ += read_takes;
    error::AppResult<nlohmann::json> result = otherwise;
    if (!script.empty()) {
      result = std::move(script.front());
      script.pop_front();
    }
    if (!result.ok()) return done(result.error());
    done(std::make_shared<const nlohmann::json>(std::move(*result)));
  }

  Duration clock_ = Duration::zero();
  std::deque<std::pair<Duration, std::function<void()>>> pending_;
};

//! The first answer a continuation gets.
template <class T>
struct First {
  std::optional<T> value;
  int calls = 0;
  std::function<void(T)> callback() {
    return [this](T v) {
      ++calls;
      if (!value) value.emplace(std::move(v));
    };
  }
};

}  // namespace kelmora::accessibility::testing
