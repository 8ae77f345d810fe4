#pragma once
// A fixed-capacity broadcast channel: one sending end, any number of receiving ends, each of
// which sees every value sent after it was opened. A receiver that falls more than `capacity`
// values behind loses the oldest ones and is told how many it missed. Sending never waits.
// Values are copied into the ring once and out to each receiver, so share large values by
// pointer. Receivers can block (with a deadline) or ask for a one-shot wake-up callback.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelmora::runtime {

template <class T>
class Broadcast {
 public:
  //! What one receive gave.
  struct Received {
    enum class Kind { Value, Lagged, Closed, Empty };
    Kind kind = Kind::Empty;
    std::optional<T> value;     //!< Kind::Value
    std::uint64_t skipped = 0;  //!< Kind::Lagged: values lost before the oldest one still held
  };

 private:
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap), ring(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<T>> ring;
    std::uint64_t next = 0;  //!< position of the next value sent
    bool closed = false;
    std::vector<std::function<void()>> wakers;  //!< one-shot, fired by the next send or the close

    void fire(std::unique_lock<std::mutex>& lock) {
      auto fired = std::exchange(wakers, {});
      lock.unlock();
      changed.notify_all();
      for (auto& waker : fired) waker();
    }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;

    //! The next value, a lag report, the end of the channel, or Empty when nothing is waiting.
    Received try_recv() {
      if (!shared_) return closed_result();
      std::lock_guard lock(shared_->mutex);
      return take_locked();
    }

    //! Waits until a value, a lag report or the end of the channel; Empty at `deadline`.
    Received recv_until(std::chrono::steady_clock::time_point deadline) {
      if (!shared_) return closed_result();
      std::unique_lock lock(shared_->mutex);
      shared_->changed.wait_until(lock, deadline, [&] { return shared_->closed || cursor_ < shared_->next; });
      return take_locked();
    }

    //! Waits without a deadline; never Empty.
    Received recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }

    //! Calls `wake` once, from the sending thread, when the next value arrives or the channel
    //! closes; at once (on this thread) when something is already waiting.
    void notify_when_ready(std::function<void()> wake) {
      if (!shared_) return wake();
      std::unique_lock lock(shared_->mutex);
      if (shared_->closed || cursor_ < shared_->next) {
        lock.unlock();
        return wake();
      }
      shared_->wakers.push_back(std::move(wake));
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t cursor) : shared_(std::move(shared)), cursor_(cursor) {}

    static Received closed_result() { return {Received::Kind::Closed, std::nullopt, 0}; }

    Received take_locked() {
      auto& s = *shared_;
      if (cursor_ < s.next) {
        const std::uint64_t oldest = s.next > s.capacity ? s.next - s.capacity : 0;
        if (cursor_ < oldest) {
          Received lag{Received::Kind::Lagged, std::nullopt, oldest - cursor_};
          cursor_ = oldest;
          return lag;
        }
        Received out{Received::Kind::Value, s.ring[cursor_ % s.capacity], 0};
        ++cursor_;
        return out;
      }
      if (s.closed) return closed_result();
      return {};
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t cursor_ = 0;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity ? capacity : 1)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  //! Closes the channel: receivers read what is left, then the end.
  ~Broadcast() { close(); }

  //! Stores `value` for every receiver (dropping the oldest when full).
  void send(T value) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->ring[shared_->next % shared_->capacity] = std::move(value);
    ++shared_->next;
    shared_->fire(lock);
  }

  //! A receiver that sees only values sent after this call.
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mutex);
    return Receiver(shared_, shared_->next);
  }

  void close() {
    if (!shared_) return;
    std::unique_lock lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    // Values still held stay readable; the ring is freed with the last receiver.
    shared_->fire(lock);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelmora::runtime
