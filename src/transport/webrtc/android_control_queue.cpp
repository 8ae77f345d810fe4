/*
 * Serialises the control messages of one Android data channel and carries them out on the blocking
 * pool. A sender's `send` goes to `push`, which merges, drops or stores the message and calls
 * `next` if nothing is running. `next` hands the front message to
 * `run_android_webrtc_control_message`, whose completion calls `next` again until the queue is
 * empty. One mutex guards the waiting messages and the state flags, and it is released before a
 * message is started or `on_end` is called. Messages that prove to be touches are checked and
 * clamped first; the rest go to the device as they are.
 */
#include "transport/webrtc/android_control_queue.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <utility>

#include "control/control_queue.hpp"
#include "logging/logging.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"

namespace kelmora::transport::webrtc {

namespace {

constexpr std::string_view kQueueTarget = "kelmora::transport::webrtc::data_channel";
constexpr std::string_view kControlJoinText = "Failed to join Android control task";
constexpr std::string_view kTouchJoinText = "Failed to join Android touch task";
// The end of a touch still fits this far past the limit, so a flood never leaves a finger down.
constexpr std::size_t kTouchEndSlack = 64;

using control::AndroidControlDevice;
using api::routes::ControlMessage;

std::shared_ptr<AndroidControlDevice> bridge_device(std::string device_id) {
  return std::make_shared<control::AndroidBridgeControl>(android::AndroidBridge(), std::move(device_id));
}

}  // namespace

// The queue of one channel. No thread waits on it: while it has messages, each one's completion
// (on a pool thread) starts the next, so exactly one runs at a time and an idle queue holds none.
struct AndroidControlQueue : std::enable_shared_from_this<AndroidControlQueue> {
  AndroidControlQueue(std::weak_ptr<runtime::BlockingPool> p, std::string id, std::shared_ptr<AndroidControlDevice> d,
                      std::function<void()> end, std::size_t limit)
      : pool(std::move(p)),
        device_id(std::move(id)),
        device(std::move(d)),
        pending_limit(limit),
        on_end(std::move(end)) {}

  // Weak because a task in the pool holds this queue through its completion, so a strong pointer
  // would tie the two in a cycle.
  const std::weak_ptr<runtime::BlockingPool> pool;
  const std::string device_id;
  const std::shared_ptr<AndroidControlDevice> device;
  const std::size_t pending_limit;

  // Guards every field below it. The fields above are const and are read without it.
  std::mutex mutex;
  std::function<void()> on_end;
  //! What arrived and has not run yet, in order; a move right behind a waiting move replaces it.
  std::deque<ControlMessage> waiting;
  // Whenever messages wait and the mutex is free, this is true; `push` relies on that when it
  // returns early.
  bool running = false;  //!< a message is on its way through the pool
  bool closed = false;   //!< every sender is gone
  // Final state: it is set together with emptying `on_end`, which is why that callback cannot run
  // twice.
  bool ended = false;
  std::size_t dropped = 0;  //!< messages dropped since the queue last took one

  bool push(ControlMessage message) {
    {
      std::lock_guard lock(mutex);
      if (ended || closed) return false;
      // Only the newest waiting entry is looked at, so order is kept: with [down, move A] a move B
      // gives [down, move B], but with [move A, up] it is appended. A merge adds no entry, so it
      // is allowed even when the queue is full.
      if (control::control_message_is_move(message) && !waiting.empty() &&
          control::control_message_is_move(waiting.back())) {
        waiting.back() = std::move(message);
      } else if (waiting.size() >= pending_limit &&
                 !(api::routes::control_message_ends_touch(message) && waiting.size() < pending_limit + kTouchEndSlack)) {
        // A client this far ahead of the emulator is flooding it: what does not fit is dropped.
        if (dropped++ == 0)
          logging::warn(kQueueTarget, "Android WebRTC control queue full for {}: dropping control messages until it drains",
                        device_id);
        return true;
      } else {
        // A touch end admitted into the slack does not count as recovery. With a limit of 100, one
        // arriving at 100 waiting is stored silently, and the count is reported and reset only
        // once fewer than 100 wait.
        if (dropped > 0 && waiting.size() < pending_limit)
          logging::warn(kQueueTarget, "Android WebRTC control queue for {} takes messages again; {} were dropped", device_id,
                        std::exchange(dropped, 0));
        waiting.push_back(std::move(message));
      }
      // The completion of the running message will find this one. Setting the flag under the lock
      // lets just one of several concurrent senders go on to call `next`.
      if (running) return true;
      running = true;
    }
    // Must come after the lock's scope, since `next` takes the same non-recursive mutex.
    next();
    return true;
  }

  void close() {
    std::function<void()> end;
    {
      std::lock_guard lock(mutex);
      closed = true;
      // With a message still in flight, the end is left to `next`, which sees `closed` once
      // nothing waits.
      if (running || ended) return;
      ended = true;
      end = std::exchange(on_end, {});
    }
    // Called without the mutex, so the callback may itself use the queue without deadlocking.
    if (end) end();
  }

  // Runs the front message, or stops when none waits (ending the queue once closed).
  void next() {
    std::function<void()> end;
    std::optional<ControlMessage> message;
    // Held until this function returns, so the pool cannot be destroyed while the message is being
    // handed over.
    auto shared_pool = pool.lock();
    {
      std::lock_guard lock(mutex);
      if (!shared_pool || shared_pool->stopping()) waiting.clear();  // nothing more can run
      if (waiting.empty()) {
        running = false;
        // An open queue on a working pool merely goes idle here, and the next `push` starts it
        // again.
        if (closed || !shared_pool || shared_pool->stopping()) {
          ended = true;
          end = std::exchange(on_end, {});
        }
      } else {
        message.emplace(std::move(waiting.front()));
        waiting.pop_front();
      }
    }
    if (!message) {
      if (end) end();
      return;
    }
    // The completion owns the queue, which therefore outlives its last sender until the queued
    // messages have run. It may be called before this call returns, as for a touch with bad
    // coordinates, so the mutex must already be free.
    run_android_webrtc_control_message(*shared_pool, device, std::move(*message),
                                       [self = shared_from_this()](error::AppResult<void> result) {
                                         if (!result.ok())
                                           logging::warn(kQueueTarget, "Android WebRTC control message failed for {}: {}",
                                                         self->device_id, result.error().message());
                                         // Reached after a failure too, as otherwise `running`
                                         // would stay true and the queue would stall.
                                         self->next();
                                       });
  }
};

// Shared by all copies of a sender, so its destructor marks the moment the last one goes. It is
// not copyable because destroying a copy would close the queue early.
struct AndroidControlQueueSender::State {
  explicit State(std::shared_ptr<AndroidControlQueue> q) : queue(std::move(q)) {}
  ~State() { queue->close(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  std::shared_ptr<AndroidControlQueue> queue;
};

bool AndroidControlQueueSender::send(api::routes::ControlMessage message) const {
  // A default-constructed sender has no state and answers false.
  return state_ && state_->queue->push(std::move(message));
}

AndroidControlQueueSender run_android_webrtc_control_queue(std::shared_ptr<runtime::BlockingPool> pool,
                                                           std::string device_id,
                                                           std::shared_ptr<AndroidControlDevice> device,
                                                           std::function<void()> on_end, std::size_t pending_limit) {
  auto queue = std::make_shared<AndroidControlQueue>(pool, std::move(device_id), std::move(device), std::move(on_end),
                                                     pending_limit);
  return AndroidControlQueueSender(std::make_shared<AndroidControlQueueSender::State>(std::move(queue)));
}

AndroidControlQueueSender run_android_webrtc_control_queue(api::routes::AppState state, std::string device_id) {
  // Built from a copy of the id, which the next statement moves away.
  auto device = bridge_device(device_id);
  return run_android_webrtc_control_queue(state.blocking_pool, std::move(device_id), std::move(device));
}

void handle_android_webrtc_touch(runtime::BlockingPool& pool, std::shared_ptr<AndroidControlDevice> device,
                                 std::string phase, double x, double y, AndroidControlDone done) {
  api::routes::run_bridge_action<void>(
      pool, [device = std::move(device), phase = std::move(phase), x, y] { return device->send_touch(phase, x, y); },
      std::move(done), kTouchJoinText);
}

void run_android_webrtc_control_message(runtime::BlockingPool& pool, std::shared_ptr<AndroidControlDevice> device,
                                        ControlMessage message, AndroidControlDone done) {
  if (auto touch = control::android_control_touch(message)) {
    // Tested before clamping, because `std::clamp` passes NaN through and would turn infinity into
    // a valid edge. Finite values are then pulled in: 1.2 becomes 1.0 and -0.1 becomes 0.0.
    if (!std::isfinite(touch->x) || !std::isfinite(touch->y))
      return done(error::AppError::bad_request(touch->two_finger ? "`x1` and `y1` must be finite normalized numbers."
                                                                 : "`x` and `y` must be finite normalized numbers."));
    return handle_android_webrtc_touch(pool, std::move(device), std::string(touch->phase),
                                       std::clamp(touch->x, 0.0, 1.0), std::clamp(touch->y, 0.0, 1.0), std::move(done));
  }
  // The task owns the message and shares the device, since it may run after this function has
  // returned.
  api::routes::run_bridge_action<void>(
      pool,
      [device = std::move(device), message = std::move(message)] {
        return control::execute_android_control_message(*device, message);
      },
      std::move(done), kControlJoinText);
}

void run_android_webrtc_control_message(const api::routes::AppState& state, std::string device_id,
                                        ControlMessage message, AndroidControlDone done) {
  // Makes a new bridge device for each call, whereas a queue keeps one for its whole life.
  // `blocking_pool` must not be null here.
  run_android_webrtc_control_message(*state.blocking_pool, bridge_device(std::move(device_id)), std::move(message),
                                     std::move(done));
}

void handle_android_webrtc_touch(const api::routes::AppState& state, std::string device_id, std::string phase, double x,
                                 double y, AndroidControlDone done) {
  handle_android_webrtc_touch(*state.blocking_pool, bridge_device(std::move(device_id)), std::move(phase), x, y,
                              std::move(done));
}

}  // namespace kelmora::transport::webrtc
