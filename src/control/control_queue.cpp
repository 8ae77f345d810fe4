/*
 * Feeds control messages to a simulator one at a time on pool threads. `push` fills the inbox and
 * `wake` starts a drain task unless one runs; that task takes a message with `next`, waits for the
 * device's turn, and `execute` passes it to `dispatch` and lets `track` note what stays pressed. A
 * stop empties the inbox and leaves it to the drain task to lift what was noted and then call
 * `on_end`. The inbox and the state flags are shared under the queue's mutex. The free functions
 * at the end check a message and turn it into native calls or, on tvOS, remote keys.
 */
#include "control/control_queue.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "batch/hid_keys.hpp"
#include "control/tvos_remote_keys.hpp"
#include "logging/logging.hpp"
#include "native/native_bridge.hpp"
#include "native/native_input_session.hpp"
#include "runtime/blocking_pool.hpp"
#include "text/ascii.hpp"

namespace kelmora::control {

namespace {

constexpr std::string_view kTarget = "kelmora::api::routes::control";
constexpr std::string_view kControlJoinText = "Failed to join control task";
constexpr std::string_view kTvosTouchRefusal =
    "tvOS simulators do not support direct screen touch. Use Enter and arrow keys instead.";
constexpr std::string_view kPointRefusal = "`x` and `y` must be finite normalized numbers.";
constexpr std::string_view kFourPointRefusal = "`x1`, `y1`, `x2`, and `y2` must be finite normalized numbers.";

using Message = ControlMessage;

// Checked before clamping, so that NaN or infinity is answered with a refusal instead of reaching
// the device as a coordinate.
bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

bool is_multitouch(const Message& message) { return std::holds_alternative<Message::MultiTouch>(message.action); }

// Lets go of something: the end of a touch or a button's release.
bool is_release(const Message& message) {
  // A button without a phase is a complete press, so it does not count as a release. With a phase,
  // everything except "down" and "began" counts, not only "up".
  if (auto* button = std::get_if<Message::Button>(&message.action))
    return button->phase && *button->phase != "down" && *button->phase != "began";
  return control_message_ends_touch(message);
}

// Releases still fit this far past the limit, so a queue that keeps its connection (a data
// channel drops what does not fit) never loses the end of a touch to a flood.
constexpr std::size_t kReleaseSlack = 64;

// Owns the native session of one two-finger gesture. The queue keeps it behind a shared pointer,
// so resetting that pointer destroys the session.
class SimulatorInput final : public ControlInput {
 public:
  explicit SimulatorInput(native::bridge::NativeInputSession input) : input_(std::move(input)) {}
  error::AppResult<void> run_multitouch(const Message& message) override {
    auto* touch = std::get_if<Message::MultiTouch>(&message.action);
    if (!touch) return error::AppError::bad_request("Bridge input control only supports multi-touch messages.");
    if (!finite(touch->x1, touch->y1) || !finite(touch->x2, touch->y2))
      return error::AppError::bad_request(kFourPointRefusal);
    return input_.send_multitouch(touch->phase, clamp01(touch->x1), clamp01(touch->y1), clamp01(touch->x2),
                                  clamp01(touch->y2));
  }

 private:
  native::bridge::NativeInputSession input_;
};

// Messages and keys go through the session, while the appearance toggle and new input sessions go
// through the bridge by UDID, which is why both are kept here.
class SimulatorControlDevice final : public ControlDevice {
 public:
  SimulatorControlDevice(std::string udid, simulators::session::SimulatorSession session)
      : udid_(std::move(udid)), session_(std::move(session)) {}

  bool is_tvos() const override { return session_.is_tvos(); }
  error::AppResult<void> run_message(const Message& message) override { return run_control_message(message, session_); }
  error::AppResult<void> send_tvos_key(std::uint16_t usage) override { return session_.native().send_key(usage, 0); }
  error::AppResult<void> toggle_appearance() override { return native::bridge::NativeBridge().toggle_appearance(udid_); }
  error::AppResult<std::shared_ptr<ControlInput>> open_input() override {
    auto input = native::bridge::NativeBridge().create_input_session(udid_);
    if (!input.ok()) return input.error();
    return std::shared_ptr<ControlInput>(std::make_shared<SimulatorInput>(std::move(*input)));
  }

 private:
  std::string udid_;
  simulators::session::SimulatorSession session_;
};

// A device call that throws is reported like a task that could not be joined.
template <class F>
error::AppResult<void> guarded(std::string_view join_text, F&& call) {
  // An exception that escaped from `drain` would skip the code that clears `draining`. Later
  // pushes would then only notify a task that is gone, so it is turned into an error result here.
  try {
    return call();
  } catch (const std::exception& failure) {
    return error::AppError::join_failure(join_text, std::string("task panicked: ") + failure.what());
  } catch (...) {
    return error::AppError::join_failure(join_text, "task panicked");
  }
}

// The queues of one device take turns, in arrival order, to run a message on it. A device call
// blocks while the device runs another one; waiting here rather than inside the device lets a
// queue that was stopped meanwhile drop its message instead of running it.
class DeviceTurn {
 public:
  // Queues with the same device id get the same object. The map holds weak pointers, so a turn
  // lives only as long as some queue uses it.
  static std::shared_ptr<DeviceTurn> of(const std::string& device_id) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<DeviceTurn>, std::less<>> turns;
    std::lock_guard lock(mutex);
    // Sweeping on each lookup keeps the map from growing with every device id ever used.
    std::erase_if(turns, [](const auto& entry) { return entry.second.expired(); });
    auto& weak = turns[device_id];
    auto turn = weak.lock();
    // Assigns right to left: `turn` owns the new object before `weak` refers to it, otherwise it
    // would be destroyed at once.
    if (!turn) weak = turn = std::make_shared<DeviceTurn>();
    return turn;
  }

  //! Holds the device's turn for its lifetime.
  class Hold {
   public:
    explicit Hold(DeviceTurn& turn) : turn_(turn) {
      std::unique_lock lock(turn_.mutex_);
      // Tickets are drawn under the lock, which fixes the arrival order. With `serving_` at 0, A
      // draws 0 and goes on, B draws 1 and C draws 2 and both wait; when A is done `serving_`
      // becomes 1 and only B may pass.
      const auto ticket = turn_.next_ticket_++;
      turn_.changed_.wait(lock, [&] { return turn_.serving_ == ticket; });
    }
    ~Hold() {
      {
        std::lock_guard lock(turn_.mutex_);
        ++turn_.serving_;
      }
      // Wakes all waiters because only one particular ticket may go on; a single wake-up could
      // reach the wrong thread, which would go back to sleep and leave the right one waiting.
      turn_.changed_.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    DeviceTurn& turn_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace

// The queue: messages wait in `inbox`; a drain task runs on the pool while there is work or an
// input session open, and ends (freeing its thread) when the queue falls idle.
struct QueueState : std::enable_shared_from_this<QueueState> {
  QueueState(std::shared_ptr<runtime::BlockingPool> p, std::string id, std::unique_ptr<ControlDevice> d,
             std::function<void()> end, std::chrono::milliseconds idle, std::size_t limit)
      : pool(std::move(p)),
        device_id(std::move(id)),
        turn(DeviceTurn::of(device_id)),
        device(std::move(d)),
        on_end(std::move(end)),
        idle_close(idle),
        pending_limit(limit) {}

  // Weak, so a queue does not keep the pool alive. When the pool is gone, `wake` ends the queue
  // through `abandon`.
  const std::weak_ptr<runtime::BlockingPool> pool;
  const std::string device_id;
  // Must stay declared after `device_id`: members are initialised in declaration order, and the
  // initialiser of this one reads that string.
  const std::shared_ptr<DeviceTurn> turn;
  std::unique_ptr<ControlDevice> device;
  // Swapped out under the mutex by whoever ends the queue, so it runs at most once.
  std::function<void()> on_end;
  const std::chrono::milliseconds idle_close;
  const std::size_t pending_limit;

  // Guards the inbox, the three flags and `on_end`. It is not held during device calls, so a
  // sender never waits for the device.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Message> inbox;
  // True from the moment `wake` decides to start a task until that task gives up its role. This is
  // what keeps drain tasks to one at a time.
  bool draining = false;
  bool ended = false;
  bool stopped = false;
  // Used only by the drain task (one at a time).
  TvosControlTouchGesture gesture;
  // Set only between the touches of a two-finger gesture. While it is set, `next` waits for more
  // messages instead of ending the task.
  std::shared_ptr<ControlInput> input;
  //! The last touch of a finger that is still down.
  std::optional<Message> down;
  //! Buttons pressed by a single edge and not released yet.
  std::vector<Message::Button> held;

  // The connection ended, or every queue stops: takes what waits, for the caller to drop; a
  // drain task (started here when none runs) lifts what is still down and ends the queue.
  std::deque<Message> stop() {
    std::unique_lock lock(mutex);
    if (stopped) return {};
    stopped = true;
    // Swapped out instead of cleared, so the messages are freed by the caller after the mutex has
    // been released.
    auto dropped = std::exchange(inbox, {});
    if (ended) return dropped;
    // Needed even when nothing was waiting: only a drain task lifts what is down and calls
    // `on_end`, and one that sleeps on an open input session has to notice the stop.
    wake(lock);
    return dropped;
  }

  // A move right behind a waiting move takes its place, so a drag never fills the inbox.
  ControlSend push(Message message) {
    std::unique_lock lock(mutex);
    if (stopped || ended) return ControlSend::closed;
    // Only the last waiting message is compared, so the order around other messages holds: "began,
    // moved A" plus "moved B" becomes "began, moved B", but a key behind A keeps A in place. The
    // replacement also works on a full inbox, since the size does not change. With a limit of
    // 1024, other messages are refused from 1024 waiting on, releases only from 1088.
    if (control_message_is_move(message) && !inbox.empty() && control_message_is_move(inbox.back()))
      inbox.back() = std::move(message);
    else if (inbox.size() >= pending_limit && !(is_release(message) && inbox.size() < pending_limit + kReleaseSlack))
      return ControlSend::full;
    else inbox.push_back(std::move(message));
    wake(lock);
    return ControlSend::queued;
  }

  // Called with the lock held; starts a drain task unless one runs.
  void wake(std::unique_lock<std::mutex>& lock) {
    // A running task need not be waiting right now: it looks at the inbox under this mutex before
    // it sleeps or gives up, so the message is found either way.
    if (draining) {
      lock.unlock();
      arrived.notify_one();
      return;
    }
    // Set before the lock is released, or a second push could start another task in between.
    draining = true;
    lock.unlock();
    auto shared_pool = pool.lock();
    // The task holds its own reference, so the state outlives the last sender until the lifting is
    // done.
    auto self = shared_from_this();
    if (!shared_pool) return self->abandon();
    shared_pool->spawn([self] { self->drain(); }, [self] { self->abandon(); });
  }

  // The pool is gone: nothing more can run.
  void abandon() {
    // The callback is moved out and called after the lock is released; if it sent to this queue
    // again, it would otherwise deadlock on the mutex.
    std::function<void()> end;
    {
      std::lock_guard lock(mutex);
      inbox.clear();
      ended = true;
      draining = false;
      end = std::exchange(on_end, {});
    }
    input.reset();
    if (end) end();
  }

  // The next message, or none when the task should stop (idle without an input session, or
  // the queue stopped).
  std::optional<Message> next(bool& finished) {
    std::unique_lock lock(mutex);
    for (;;) {
      // Checked ahead of the inbox, so a stop wins over waiting work. `draining` stays true here
      // because the caller still has to lift what is down; `drain` clears it afterwards.
      if (stopped) {
        ended = true;
        finished = true;
        return std::nullopt;
      }
      if (!inbox.empty()) {
        Message message = std::move(inbox.front());
        inbox.pop_front();
        return message;
      }
      if (!input) {
        // Cleared under the same lock that found the inbox empty. A push therefore comes either
        // earlier and is seen, or later and starts a new task; no message is left without one.
        draining = false;
        return std::nullopt;
      }
      // False means that `idle_close` passed with neither a message nor a stop. On true the loop
      // simply starts over and sorts out which of the two it was.
      if (!arrived.wait_for(lock, idle_close, [&] { return !inbox.empty() || stopped; })) {
        // Idle with a gesture's input session open: close it outside the lock.
        auto closing = std::move(input);
        lock.unlock();
        closing.reset();
        // A message or a stop may have arrived while the lock was open, so the loop checks
        // everything again. If nothing did, `input` is now empty and the task ends on the next
        // pass.
        lock.lock();
      }
    }
  }

  void drain() {
    for (;;) {
      bool finished = false;
      auto message = next(finished);
      if (!message) {
        // The idle case. `next` has already cleared `draining`, so another drain task may be
        // running by now and this one must not touch the state any more.
        if (!finished) return;
        // The order matters: the lift may still use the open input session, then the session
        // closes, and `on_end` comes last, when the queue no longer uses the device.
        lift();
        input.reset();
        std::function<void()> end;
        {
          std::lock_guard lock(mutex);
          draining = false;
          end = std::exchange(on_end, {});
        }
        if (end) end();
        return;
      }
      // Taken for one message and released at the end of each pass, also on `continue`, so several
      // connections to one device interleave message by message. It is not held while `next`
      // waits.
      DeviceTurn::Hold hold(*turn);
      if (is_stopped()) continue;  // dropped: the queue was stopped while it waited
      auto result = execute(*message);
      // A failed message is only logged; the queue goes on with the next one.
      if (!result.ok())
        logging::debug(kTarget, "Control message failed for {}: {}", device_id, result.error().message());
    }
  }

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  // Ends the touch of a finger still down where it last was, and releases held buttons.
  void lift() {
    std::vector<Message> ups;
    if (down) {
      // Clears `down` while copying it. A last touch of "moved" at 0.4, 0.7 goes out again as
      // "ended" at 0.4, 0.7.
      Message up = *std::exchange(down, std::nullopt);
      std::visit(
          [](auto& action) {
            // `track` stores only touches in `down`, and those have a phase. The check is there
            // because the visitor must also compile for actions without one.
            if constexpr (requires { action.phase; }) action.phase = "ended";
          },
          up.action);
      ups.push_back(std::move(up));
    }
    for (auto& button : std::exchange(held, {})) {
      button.phase = "up";
      ups.push_back({std::move(button)});
    }
    if (ups.empty()) return;
    // One turn covers all the releases, so no message of another queue gets between them.
    // `is_stopped` is not asked here, since lifting is exactly what a stopped queue still has to
    // do.
    DeviceTurn::Hold hold(*turn);
    for (const auto& up : ups) {
      auto result = execute(up);
      if (!result.ok()) logging::debug(kTarget, "Lifting input failed for {}: {}", device_id, result.error().message());
    }
  }

  // After a message the device took: remembers a touch that leaves a finger down (forgotten
  // once a touch ends) and a button pressed by a single edge (forgotten once released).
  void track(const Message& message) {
    if (auto* button = std::get_if<Message::Button>(&message.action)) {
      // Without a phase the device did the whole press, so nothing stays held.
      if (!button->phase) return;
      // Removing first keeps one entry per button: two "down" edges leave one entry, and the "up"
      // after them leaves none.
      std::erase_if(held, [&](const Message::Button& b) { return b.button == button->button; });
      if (*button->phase == "down" || *button->phase == "began") held.push_back(*button);
      return;
    }
    bool touch = std::holds_alternative<Message::Touch>(message.action) ||
                 std::holds_alternative<Message::EdgeTouch>(message.action) || is_multitouch(message);
    // On tvOS a touch ends up as a remote key, so no finger stays down there.
    if (!touch || device->is_tvos()) return;
    // "began" and "moved" both overwrite the entry, so a lift happens at the newest position the
    // device took.
    if (control_message_ends_touch(message)) down.reset();
    else down = message;
  }

  error::AppResult<void> execute(const Message& message) {
    auto result = dispatch(message);
    // Only what succeeded is tracked. A refused "began" leaves nothing to lift, and a failed
    // "ended" keeps `down` set, so the stop tries again.
    if (result.ok()) track(message);
    return result;
  }

  error::AppResult<void> dispatch(const Message& message) {
    // Any other message closes the session of an unfinished two-finger gesture first; the next
    // two-finger touch opens a new one.
    if (input && !is_multitouch(message)) input.reset();
    // Handled before the tvOS and the plain road, because `run_control_message` refuses this
    // action.
    if (std::holds_alternative<Message::ToggleAppearance>(message.action))
      return guarded(kControlJoinText, [&] { return device->toggle_appearance(); });
    if (device->is_tvos())
      return guarded(kControlJoinText, [&] { return run_tvos_control_message(message, *device, gesture); });
    if (!is_multitouch(message)) return guarded(kControlJoinText, [&] { return device->run_message(message); });
    const bool ends = control_message_ends_touch(message);
    error::AppResult<void> result;
    // Opened by whichever two-finger touch comes first, whatever its phase, so a gesture can go on
    // after an idle close and `lift` can end one whose session is gone.
    if (!input) {
      auto opened = guarded("Failed to join bridge input creation task", [&]() -> error::AppResult<void> {
        auto made = device->open_input();
        if (!made.ok()) return made.error();
        input = std::move(*made);
        return {};
      });
      // `input` is still empty here, so the touch below is skipped and the caller gets this error.
      if (!opened.ok()) result = opened;
    }
    if (input) result = guarded("Failed to join bridge input task", [&] { return input->run_multitouch(message); });
    // Also closed when the last touch failed, otherwise the session would stay open until the idle
    // time ran out.
    if (ends) input.reset();
    return result;
  }
};

// Shared by all copies of a sender. The queue state cannot play this part itself: a running drain
// task also holds a reference to it, so its destructor would not tell when the last sender is
// gone.
struct ControlSender::Token {
  explicit Token(std::shared_ptr<QueueState> q) : queue(std::move(q)) {}
  ~Token() { (void)queue->stop(); }
  std::shared_ptr<QueueState> queue;
};

// A default-constructed sender has no token and reports `closed`.
ControlSend ControlSender::send(ControlMessage message) const {
  return token_ ? token_->queue->push(std::move(message)) : ControlSend::closed;
}

namespace {

// Every queue of the process, for `stop_control_queues`.
struct QueueList {
  std::mutex mutex;
  // Never set back, which is why queues started later end at once.
  bool stopped = false;
  // Weak, so the list does not keep ended queues alive.
  std::vector<std::weak_ptr<QueueState>> queues;
};

QueueList& queue_list() {
  static QueueList list;
  return list;
}

}  // namespace

void stop_control_queues() {
  std::vector<std::weak_ptr<QueueState>> queues;
  {
    auto& list = queue_list();
    std::lock_guard lock(list.mutex);
    list.stopped = true;
    // Taken out so that the list's mutex is free during the stops. With the pool gone, `stop` runs
    // `on_end` on this very thread, and a callback that starts a queue needs that mutex.
    queues.swap(list.queues);
  }
  // Every queue is stopped before the (possibly many) messages it held are freed.
  std::vector<std::deque<Message>> dropped;
  for (auto& weak : queues)
    if (auto queue = weak.lock()) dropped.push_back(queue->stop());
}

ControlSender start_control_queue(std::shared_ptr<runtime::BlockingPool> pool, std::string device_id,
                                  std::unique_ptr<ControlDevice> device, std::function<void()> on_end,
                                  std::chrono::milliseconds idle_close, std::size_t pending_limit) {
  auto queue = std::make_shared<QueueState>(std::move(pool), std::move(device_id), std::move(device), std::move(on_end),
                                            idle_close, pending_limit);
  bool stopped;
  {
    auto& list = queue_list();
    std::lock_guard lock(list.mutex);
    // Reading the flag and joining the list happen under one lock. A queue is thus either listed
    // before the stop swaps the list or sees the flag; it cannot slip between.
    stopped = list.stopped;
    if (!stopped) {
      std::erase_if(list.queues, [](const std::weak_ptr<QueueState>& weak) { return weak.expired(); });
      list.queues.push_back(queue);
    }
  }
  // Outside the list's lock, since this can run `on_end` directly. The sender returned below then
  // answers `closed`.
  if (stopped) (void)queue->stop();
  return ControlSender(std::make_shared<ControlSender::Token>(std::move(queue)));
}

std::unique_ptr<ControlDevice> simulator_control_device(std::string device_id,
                                                        simulators::session::SimulatorSession session) {
  return std::make_unique<SimulatorControlDevice>(std::move(device_id), std::move(session));
}

ControlSender run_control_queue(std::shared_ptr<runtime::BlockingPool> pool, std::string device_id,
                                simulators::session::SimulatorSession session, std::function<void()> on_end) {
  // Copies the id, because the next line moves it into the queue.
  auto device = simulator_control_device(device_id, std::move(session));
  return start_control_queue(std::move(pool), std::move(device_id), std::move(device), std::move(on_end));
}

bool control_message_is_move(const ControlMessage& message) {
  if (auto* touch = std::get_if<Message::Touch>(&message.action)) return touch->phase == "moved";
  if (auto* edge = std::get_if<Message::EdgeTouch>(&message.action)) return edge->phase == "moved";
  // Two-finger moves end up here as well, so each of them is queued and none is merged.
  return false;
}

bool control_message_ends_touch(const ControlMessage& message) {
  auto ends = [](const std::string& phase) { return phase == "ended" || phase == "cancelled"; };
  return std::visit(
      [&](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        // The types are picked at compile time because other actions have no phase of this kind;
        // the release of a button is judged by `is_release`.
        if constexpr (std::is_same_v<T, Message::Touch> || std::is_same_v<T, Message::EdgeTouch> ||
                      std::is_same_v<T, Message::MultiTouch>)
          return ends(action.phase);
        else
          return false;
      },
      message.action);
}

error::AppResult<std::optional<std::uint16_t>> TvosControlTouchGesture::update(std::string_view phase_text, double x,
                                                                               double y) {
  // Case and surrounding blanks are ignored, so " Began " works like "began".
  const std::string phase = text::ascii_lower(text::trim(phase_text));
  const std::pair<double, double> current{clamp01(x), clamp01(y)};
  if (phase == "began" || phase == "down") {
    start = current;
    last = current;
    // Success without a key: the gesture goes on and the caller has nothing to send.
    return std::optional<std::uint16_t>();
  }
  if (phase == "moved") {
    // A move without a "began" before it starts the gesture at its own position.
    if (!start) start = current;
    last = current;
    return std::optional<std::uint16_t>();
  }
  if (phase == "ended" || phase == "cancelled" || phase == "up") {
    // The movement runs from the first to the last noted point: "began" at 0.2, 0.5 and "moved" to
    // 0.8, 0.5 give 0.6, 0. With nothing noted, both points are the current one and the movement
    // is 0, 0, a tap.
    auto from = start.value_or(current);
    auto to = last.value_or(current);
    // Cleared so that the next gesture does not measure from this one's start.
    start.reset();
    last.reset();
    return std::optional<std::uint16_t>(tvos_remote_key_for_movement(to.first - from.first, to.second - from.second));
  }
  return error::AppError::bad_request("`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`.");
}

error::AppResult<void> run_tvos_control_message(const ControlMessage& message, ControlDevice& device,
                                                TvosControlTouchGesture& gesture) {
  // Reduces the three touch kinds to a phase and one point. The phase is a view into `message`,
  // which outlives this call.
  std::optional<std::pair<std::string_view, std::pair<double, double>>> touch;
  if (auto* t = std::get_if<Message::Touch>(&message.action)) {
    if (!finite(t->x, t->y)) return error::AppError::bad_request(kPointRefusal);
    touch.emplace(t->phase, std::pair{t->x, t->y});
  } else if (auto* e = std::get_if<Message::EdgeTouch>(&message.action)) {
    if (!finite(e->x, e->y)) return error::AppError::bad_request(kPointRefusal);
    touch.emplace(e->phase, std::pair{e->x, e->y});
  } else if (auto* m = std::get_if<Message::MultiTouch>(&message.action)) {
    // Only the first finger steers, so the second one's coordinates are neither read nor checked.
    if (!finite(m->x1, m->y1)) return error::AppError::bad_request("`x1` and `y1` must be finite normalized numbers.");
    touch.emplace(m->phase, std::pair{m->x1, m->y1});
  }
  if (!touch) return device.run_message(message);
  auto key = gesture.update(touch->first, touch->second.first, touch->second.second);
  if (!key.ok()) return key.error();
  // The gesture is still going on, which counts as success.
  if (!*key) return {};
  return device.send_tvos_key(**key);
}

// Each branch checks its input before the native call, so a refused message has no effect on the
// simulator.
error::AppResult<void> run_control_message(const ControlMessage& message,
                                           const simulators::session::SimulatorSession& session) {
  const auto& native = session.native();
  return std::visit(
      [&](const auto& action) -> error::AppResult<void> {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, Message::Touch>) {
          if (!finite(action.x, action.y)) return error::AppError::bad_request(kPointRefusal);
          if (session.is_tvos()) return error::AppError::bad_request(kTvosTouchRefusal);
          return native.send_touch(action.phase, clamp01(action.x), clamp01(action.y));
        } else if constexpr (std::is_same_v<T, Message::EdgeTouch>) {
          if (!finite(action.x, action.y)) return error::AppError::bad_request(kPointRefusal);
          auto edge = api::routes::edge_name_to_hid_value(action.edge);
          if (!edge)
            return error::AppError::bad_request("`edge` must be `left`, `top`, `bottom`, `right`, or `none`.");
          return session.send_edge_touch(action.phase, *edge, clamp01(action.x), clamp01(action.y));
        } else if constexpr (std::is_same_v<T, Message::MultiTouch>) {
          if (!finite(action.x1, action.y1) || !finite(action.x2, action.y2))
            return error::AppError::bad_request(kFourPointRefusal);
          if (session.is_tvos()) return error::AppError::bad_request(kTvosTouchRefusal);
          return native.send_multitouch(action.phase, clamp01(action.x1), clamp01(action.y1), clamp01(action.x2),
                                        clamp01(action.y2));
        } else if constexpr (std::is_same_v<T, Message::Key>) {
          return native.send_key(action.key_code, action.modifiers.value_or(0));
        } else if constexpr (std::is_same_v<T, Message::Button>) {
          // Without a phase the device does the whole press; a missing duration is passed on as 0.
          if (!action.phase) return native.press_button(action.button, action.duration_ms.value_or(0));
          const auto& phase = *action.phase;
          bool pressed;
          // Touch-style names are accepted too, and an unknown phase is refused instead of being
          // taken for a release.
          if (phase == "down" || phase == "began") pressed = true;
          else if (phase == "up" || phase == "ended" || phase == "cancelled") pressed = false;
          else return error::AppError::bad_request("`phase` must be `down`, `up`, `began`, `ended`, or `cancelled`.");
          return native.send_button(action.button, pressed, action.usage_page, action.usage);
        } else if constexpr (std::is_same_v<T, Message::Crown>) {
          if (!session.is_watchos())
            return error::AppError::bad_request("Digital Crown rotation is only available for Apple Watch simulators.");
          return native.rotate_crown(action.delta);
        } else if constexpr (std::is_same_v<T, Message::DismissKeyboard>) {
          return native.send_key(41, 0);
        } else if constexpr (std::is_same_v<T, Message::ToggleSoftwareKeyboard>) {
          return native.press_button("software-keyboard", 0);
        } else if constexpr (std::is_same_v<T, Message::Home>) {
          return native.press_home();
        } else if constexpr (std::is_same_v<T, Message::AppSwitcher>) {
          return native.open_app_switcher();
        } else if constexpr (std::is_same_v<T, Message::RotateLeft> || std::is_same_v<T, Message::RotateRight>) {
          if (session.rotation_unavailable())
            return error::AppError::bad_request("Rotation is not available for Apple TV or Apple Watch simulators.");
          if constexpr (std::is_same_v<T, Message::RotateLeft>) return native.rotate_left();
          else return native.rotate_right();
        } else {
          // The queue does not get here with the toggle, since `dispatch` takes it first.
          return error::AppError::bad_request("`toggleAppearance` requires a native bridge control handler.");
        }
      },
      message.action);
}

}  // namespace kelmora::control
