#pragma once
// What the hub tests drive the hub with: a clock that moves only when the test says so (its due
// callbacks run on the test's thread), an agent WebSocket that records what the hub sends and
// lets the test hand it frames, and a wait for the hub's registry jobs on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/websocket.hpp"
#include "inspector/hub_clock.hpp"
#include "inspector/inspector_hub.hpp"
#include "inspector/registry.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::inspector::testing {

class ManualClock {
 public:
  using TimePoint = HubClock::TimePoint;

  //! The clock's functions hold it weakly (callbacks due on it hold hub clocks): once the test's
  //! clock is gone, time stands still and nothing more is run.
  HubClock hub_clock() const {
    std::weak_ptr<Shared> weak = shared_;
    return HubClock{
        [weak] {
          auto shared = weak.lock();
          if (!shared) return TimePoint{};
          std::lock_guard lock(shared->mutex);
          return shared->now;
        },
        [weak](TimePoint when, std::function<void()> callback) -> std::uint64_t {
          auto shared = weak.lock();
          if (!shared) return 0;
          std::lock_guard lock(shared->mutex);
          const auto id = shared->next_id++;
          shared->due.emplace(std::make_pair(when, id), std::move(callback));
          return id;
        },
        [weak](std::uint64_t id) {
          auto shared = weak.lock();
          if (!shared) return;
          std::function<void()> dropped;  // destroyed outside the lock
          std::lock_guard lock(shared->mutex);
          for (auto it = shared->due.begin(); it != shared->due.end(); ++it) {
            if (it->first.second != id) continue;
            dropped = std::move(it->second);
            shared->due.erase(it);
            break;
          }
        },
        [weak]() -> std::uint64_t {
          auto shared = weak.lock();
          if (!shared) return 0;
          std::lock_guard lock(shared->mutex);
          return shared->unix_ms;
        },
    };
  }

  //! Moves time on by `step`, running every callback that falls due, in time order.
  void advance(std::chrono::milliseconds step) {
    TimePoint target;
    {
      std::lock_guard lock(shared_->mutex);
      target = shared_->now + step;
      shared_->unix_ms += static_cast<std::uint64_t>(step.count());
    }
    for (;;) {
      std::function<void()> callback;
      {
        std::lock_guard lock(shared_->mutex);
        auto next = shared_->due.begin();
        if (next == shared_->due.end() || next->first.first > target) {
          shared_->now = target;
          return;
        }
        if (next->first.first > shared_->now) shared_->now = next->first.first;
        callback = std::move(next->second);
        shared_->due.erase(next);
      }
      callback();
    }
  }
  //! Runs what is due now.
  void run_due() { advance(std::chrono::milliseconds(0)); }

  TimePoint now() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->now;
  }
  void set_unix_ms(std::uint64_t ms) {
    std::lock_guard lock(shared_->mutex);
    shared_->unix_ms = ms;
  }
  std::size_t scheduled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->due.size();
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    TimePoint now{std::chrono::hours(1)};
    std::uint64_t unix_ms = 1'700'000'000'000;
    std::uint64_t next_id = 1;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> due;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class FakeAgentSocket : public http::WebSocket {
 public:
  //! false: the socket takes messages but never finishes sending them (a peer that does not read).
  explicit FakeAgentSocket(bool delivers = true) : delivers_(delivers) {}

  void send_text(std::string text, std::function<void(bool)> sent) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(text));
      if (!delivers_) {
        unfinished_.push_back(std::move(sent));
        return;
      }
    }
    if (sent) sent(true);
  }
  void start_reading(std::function<void(Frame)> on_frame, std::function<void(std::string)> on_end) override {
    std::lock_guard lock(mutex_);
    on_frame_ = std::move(on_frame);
    on_end_ = std::move(on_end);
  }
  // Only the callback interface is used with this fake.
  void read_message(ReadDone done) override { done(std::string("not served by this fake")); }
  void send_message(Message, SendDone done) override {
    if (done) done(std::string("not served by this fake"));
  }
  void close() override { closed_ = true; }
  void close(std::uint16_t, std::string) override { closed_ = true; }
  void abort() override { closed_ = true; }

  //! The agent sends a text (or binary) message.
  void deliver(std::string data, bool text = true) {
    std::function<void(Frame)> on_frame;
    {
      std::lock_guard lock(mutex_);
      on_frame = on_frame_;
    }
    on_frame(Frame{text, std::move(data)});
  }
  //! The connection ends: "" for a close, else a read error.
  void end(std::string error = {}) {
    std::function<void(std::string)> on_end;
    {
      std::lock_guard lock(mutex_);
      on_end = std::exchange(on_end_, {});
      on_frame_ = {};
    }
    if (on_end) on_end(std::move(error));
  }
  //! Finishes the sends held back so far.
  void finish_sends(bool ok = true) {
    std::vector<std::function<void(bool)>> finished;
    {
      std::lock_guard lock(mutex_);
      finished.swap(unfinished_);
    }
    for (auto& sent : finished)
      if (sent) sent(ok);
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closed() const { return closed_; }

 private:
  const bool delivers_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::vector<std::function<void(bool)>> unfinished_;
  std::function<void(Frame)> on_frame_;
  std::function<void(std::string)> on_end_;
  bool closed_ = false;
};

//! Waits until the hub's registry jobs queued so far have run.
inline void flush(const InspectorHub& hub) {
  std::promise<void> done;
  auto future = done.get_future();
  hub.flush_registry([&done] { done.set_value(); });
  future.wait();
}

//! Collects the outcome of a query or poll that may complete later.
template <class T>
class Outcome {
 public:
  std::function<void(T)> callback() {
    return [shared = shared_](T value) {
      std::lock_guard lock(shared->mutex);
      shared->value.emplace(std::move(value));
      ++shared->calls;
    };
  }
  bool done() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value.has_value();
  }
  int calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
  }
  T value() const {
    std::lock_guard lock(shared_->mutex);
    return *shared_->value;
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::optional<T> value;
    int calls = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

//! A hub with a registry file in a temporary directory, a hand-moved clock and its own pool.
class HubFixture : public ::testing::Test {
 protected:
  InspectorRegistryAdvertisement advertisement() const {
    return {"token-a", "812:4310", dir_.path() / "inspectors.json", "http://127.0.0.1:4310"};
  }
  std::vector<PublishedInspector> entries() { return read_registry_file(advertisement().registry_path).inspectors; }
  //! Lets queued registry work and the timers due now (a heartbeat's first tick) run.
  void settle() {
    flush(hub_);
    clock_.run_due();
    flush(hub_);
  }
  Outcome<QueryResult> query(std::int64_t pid, std::string method,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    Outcome<QueryResult> outcome;
    hub_.query_with_timeout(pid, std::move(method), nullptr, timeout, outcome.callback());
    return outcome;
  }

  kelmora::testing::TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<runtime::BlockingPool> pool_ = std::make_shared<runtime::BlockingPool>();
  InspectorHub hub_{advertisement(), pool_, clock_.hub_clock()};
};

}  // namespace kelmora::inspector::testing
