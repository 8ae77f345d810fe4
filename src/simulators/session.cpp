/*
 * Runs one simulator's live video session: it starts the native stream, passes its frames to all
 * viewers and closes it for good. The native layer calls `on_frame`, which updates the cached key
 * frame and display figures and then broadcasts the packet; viewers read it through a
 * `FrameSubscription`. Handles and subscriptions share one inner state and count as holds on it,
 * while the `SessionOwner` is what closes it. A timer-driven pump sends waiting key-frame requests
 * and refreshes a still picture while there are viewers. Shutting down is final: once closed, a
 * session never changes state again.
 */
#include "simulators/session.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "native/native_bridge.hpp"
#include "native/take_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "simulators/refresh_timer.hpp"
#include "text/ascii.hpp"

namespace kelmora::simulators {

namespace state {

std::string_view session_state_name(SessionState state) {
  switch (state) {
    case SessionState::Detached: return "Detached";
    case SessionState::Attaching: return "Attaching";
    case SessionState::Ready: return "Ready";
    case SessionState::Streaming: return "Streaming";
    case SessionState::Failed: return "Failed";
    case SessionState::ShuttingDown: return "ShuttingDown";
  }
  // Reached only by a value outside the enumerators; keeping it out of the switch as a `default`
  // lets the compiler warn when a new state has no name.
  return "Detached";
}

}  // namespace state

namespace session {

using state::SessionState;
using transport::packet::FramePacket;
using transport::packet::SharedFramePacket;

namespace {

// Depth handed to the frame broadcast. A receiver can be told that it lagged and how many packets
// it missed, so its reader has to cope with gaps.
constexpr std::size_t kFrameChannelDepth = 128;
// Least time between two rate-limited key-frame requests. With the last one sent at 10000 ms, a
// request at 10249 ms waits and one at 10250 ms goes out.
constexpr std::uint64_t kKeyframeIntervalMs = 250;
constexpr std::uint64_t kMinRefreshGapUs = static_cast<std::uint64_t>(kMinRefreshGap.count());
constexpr std::string_view kTarget = "kelmora::simulators::session";

class NativeLayerStream final : public NativeStream {
 public:
  explicit NativeLayerStream(native::bridge::NativeSession session) : session_(std::move(session)) {}

  const native::bridge::NativeSession& native() const override { return session_; }
  error::AppResult<void> start() override { return session_.start(); }
  void request_refresh() override { session_.request_refresh(); }
  void request_keyframe() override { session_.request_keyframe(); }
  void reconfigure_video_encoder() override { session_.reconfigure_video_encoder(); }
  void set_client_foreground(bool foreground) override { session_.set_client_foreground(foreground); }
  std::uint32_t rotation_quarter_turns() override { return session_.rotation_quarter_turns(); }
  nlohmann::json video_encoder_stats() override { return session_.video_encoder_stats(); }
  void set_frame_handler(native::bridge::NativeSession::FrameHandler handler) override {
    session_.set_frame_handler(std::move(handler));
  }
  void set_end_handler(native::bridge::NativeSession::EndHandler handler) override {
    session_.set_end_handler(std::move(handler));
  }
  void close() override { session_.close(); }

 private:
  native::bridge::NativeSession session_;
};

// The wall clock can step backwards, and an unsigned difference would then wrap to a huge age.
// With now 900 and then 1000 this gives 0, so the event counts as just happened.
std::uint64_t saturating_since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

// The display's frame rate: KELMORA_REALTIME_FPS, else KELMORA_LOCAL_STREAM_FPS (60 by default, 15..240).
std::uint64_t display_frame_rate() {
  auto text = env::get_utf8("KELMORA_REALTIME_FPS");
  if (!text) text = env::get_utf8("KELMORA_LOCAL_STREAM_FPS");
  // The lower bound also keeps the rate from being zero, which the interval calculations divide
  // by.
  return env::clamped_value(text, 60, 15, 240, env::NumberForm::unsigned_any);
}

}  // namespace

// The shared state of one session. Its owner keeps it until it has closed it, so it never ends
// with the native session still open; handles, subscriptions and a running pump step may keep
// it a little longer.
class SimulatorSessionInner : public std::enable_shared_from_this<SimulatorSessionInner> {
 public:
  // Installs no handlers: `weak_from_this` works only once a `shared_ptr` owns the object, so
  // `SessionOwner::over` does that afterwards. Without a clock in the options the system wall
  // clock is used, so `clock` can always be called.
  SimulatorSessionInner(std::string u, std::unique_ptr<NativeStream> s, std::shared_ptr<metrics::counters::Metrics> m,
                        SessionOptions options)
      : udid(std::move(u)),
        stream(std::move(s)),
        metrics(std::move(m)),
        frames(kFrameChannelDepth),
        is_tvos(options.flags.is_tvos),
        is_watchos(options.flags.is_watchos),
        rotation_unavailable(options.flags.is_tvos || options.flags.is_watchos),
        clock(options.clock ? std::move(options.clock) : WallClock(system_wall_clock_us)),
        refresh_timer(std::move(options.refresh_timer)) {}

  std::uint64_t now_us() const { return clock(); }
  std::uint64_t now_ms() const { return clock() / 1000; }

  // Sends at once, whatever the interval says. It clears the waiting flag because this request
  // answers it, and stamps the refresh time too, so that a refresh does not follow right behind
  // the key frame.
  void send_keyframe_request() {
    keyframe_request_waiting.store(false, std::memory_order_relaxed);
    last_keyframe_request_ms.store(now_ms(), std::memory_order_relaxed);
    last_refresh_request_us.store(now_us(), std::memory_order_relaxed);
    metrics::counters::Metrics::add(metrics->keyframe_requests);
    stream->request_keyframe();
  }

  // A refresh when the last refresh or key-frame request is at least `kMinRefreshGap` ago.
  bool refresh_if_due() {
    const auto now = now_us();
    if (saturating_since(now, last_refresh_request_us.load(std::memory_order_relaxed)) < kMinRefreshGapUs)
      return false;
    last_refresh_request_us.store(now, std::memory_order_relaxed);
    stream->request_refresh();
    return true;
  }

  bool keyframe_request_due() const {
    return saturating_since(now_ms(), last_keyframe_request_ms.load(std::memory_order_relaxed)) >= kKeyframeIntervalMs;
  }

  // Inside the interval the request waits for the refresh pump, which sends it once the
  // interval is over unless a key frame came first: a viewer that asked is answered.
  void request_keyframe() {
    if (keyframe_request_due()) {
      send_keyframe_request();
      return;
    }
    // Set before the refresh is offered; the flag is cleared by the next key frame, by a request
    // that is sent, or by a pipeline reset.
    keyframe_request_waiting.store(true, std::memory_order_relaxed);
    refresh_if_due();
  }

  // Drops everything that belongs to the encoder's earlier run. Without the cache reset,
  // `latest_keyframe` would go on handing out a picture from before the reconfiguration. The
  // zeroed stamps make the whole clock value count as elapsed, so with the system clock the next
  // request goes out without waiting.
  void reset_stream_pipeline() {
    {
      std::unique_lock lock(keyframe_mutex);
      keyframe_cache.reset();
    }
    last_keyframe_request_ms.store(0, std::memory_order_relaxed);
    last_refresh_request_us.store(0, std::memory_order_relaxed);
    keyframe_request_waiting.store(false, std::memory_order_relaxed);
    stream->reconfigure_video_encoder();
  }

  void set_state(SessionState next) {
    {
      std::lock_guard lock(state_mutex);
      // Keeps a late result, such as a `start` that returns after `close`, from bringing the
      // session back.
      if (state == SessionState::ShuttingDown) return;
      state = next;
    }
    state_changed.notify_all();
  }

  // Runs for each packet the native stream delivers. The cache and the figures are updated before
  // the broadcast, so a reader woken by a key frame already finds it, or a later one, in
  // `latest_keyframe`.
  void on_frame(SharedFramePacket packet) {
    metrics::counters::Metrics::add(metrics->frames_encoded);
    if (packet->keyframe) {
      metrics::counters::Metrics::add(metrics->keyframes_encoded);
      keyframe_request_waiting.store(false, std::memory_order_relaxed);
      std::unique_lock lock(keyframe_mutex);
      keyframe_cache = packet;
    }
    display_ready.store(true, std::memory_order_relaxed);
    display_width.store(packet->width, std::memory_order_relaxed);
    display_height.store(packet->height, std::memory_order_relaxed);
    frame_sequence.store(packet->sequence, std::memory_order_relaxed);
    const std::uint64_t now = now_us();
    last_frame_at_ms.store(now / 1000, std::memory_order_relaxed);
    last_frame_at_us.store(now, std::memory_order_relaxed);
    logging::debug(kTarget, "native frame received udid={} sequence={} keyframe={}", udid, packet->sequence,
                   packet->keyframe);
    // Gives the packet away, so every read of its fields has to come before this line.
    frames.send(std::move(packet));
    bool woke = false;
    {
      std::lock_guard lock(state_mutex);
      // A frame proves that the stream runs, so callers waiting in `ensure_started` can go on
      // before `start` has returned. Other states stay as they are; in particular `Streaming` is
      // not set back to `Ready`.
      if (state == SessionState::Attaching) {
        state = SessionState::Ready;
        woke = true;
      }
    }
    if (woke) state_changed.notify_all();
  }

  void install_frame_handler() {
    // The stream belongs to this object, so a strong pointer in its handler would form a cycle and
    // neither would ever be freed. A frame that comes after the state is gone is dropped.
    stream->set_frame_handler([weak = weak_from_this()](SharedFramePacket packet) {
      if (auto inner = weak.lock()) inner->on_frame(std::move(packet));
    });
  }

  void install_end_handler() {
    stream->set_end_handler([weak = weak_from_this()] {
      if (auto inner = weak.lock()) inner->on_device_end();
    });
  }

  // On the native layer's thread: the owner's hook (which takes the session out of service)
  // and every listener run once; none of them blocks.
  void on_device_end() {
    std::function<void()> hook;
    std::map<std::uint64_t, std::function<void()>> listeners;
    {
      // The callbacks are moved out under the lock and called after it is released, so they may
      // call back into this session, for instance to remove a listener. The flag is set in the
      // same step: a later registration sees it and runs its callback itself, so none is lost in
      // between.
      std::lock_guard lock(end_mutex);
      if (device_has_ended) return;
      device_has_ended = true;
      hook = std::move(owner_end_hook);
      listeners.swap(end_listeners);
    }
    logging::info(kTarget, "Simulator {} is no longer running: its live session ends", udid);
    if (hook) hook();
    for (auto& [id, listener] : listeners) listener();
  }

  // Holds a single hook: a second registration replaces the first. If the device has already
  // ended, the hook runs here on the caller's thread, which covers a device that stops between the
  // session's creation and the registry's registration.
  void when_device_ends(std::function<void()> ended) {
    {
      std::lock_guard lock(end_mutex);
      if (!device_has_ended) {
        owner_end_hook = std::move(ended);
        return;
      }
    }
    ended();
  }

  // The id is returned even when the listener has already run here. Removing such an id later
  // finds nothing and does no harm.
  std::uint64_t on_device_end(std::function<void()> ended) {
    std::uint64_t id;
    {
      std::lock_guard lock(end_mutex);
      id = next_end_listener++;
      if (!device_has_ended) {
        end_listeners.emplace(id, std::move(ended));
        return id;
      }
    }
    ended();
    return id;
  }

  // Stops only a listener that is still registered. Once `on_device_end` has taken the list, its
  // listeners run even if they are removed meanwhile.
  void remove_device_end_listener(std::uint64_t id) {
    std::lock_guard lock(end_mutex);
    end_listeners.erase(id);
  }

  bool device_ended() const {
    std::lock_guard lock(end_mutex);
    return device_has_ended;
  }

  // The first caller does the work; a later one returns at once, perhaps before the first has
  // finished. The state changes first, so waiting starters wake up and give up. The handlers are
  // then detached, the native stream closes, and the channel closes last, which is how viewers
  // learn of the end.
  void close() {
    {
      std::lock_guard lock(state_mutex);
      if (state == SessionState::ShuttingDown) return;
      state = SessionState::ShuttingDown;
    }
    state_changed.notify_all();
    stream->set_end_handler({});
    stream->set_frame_handler({});
    stream->close();
    frames.close();
  }

  // Becomes true as soon as closing begins, not when the native stream has finished closing.
  bool closed() const {
    std::lock_guard lock(state_mutex);
    return state == SessionState::ShuttingDown;
  }

  // The pump holds the session only while it works on it, so a pump that outlived the viewers
  // keeps nothing alive.
  void ensure_refresh_pump() {
    bool expected = false;
    // Only the caller that turns the flag from false to true adds a pump, so many viewers share
    // one.
    if (!refresh_pump_running.compare_exchange_strong(expected, true)) return;
    auto timer = refresh_timer.lock();
    if (!timer) {
      // With the timer gone nothing was started; the flag is given back so that it does not claim
      // a running pump.
      refresh_pump_running.store(false);
      return;
    }
    timer->add([weak = weak_from_this()] { return refresh_step(weak); });
  }

  // One turn of the pump: returns the time until the next turn, or nothing to end it. Each ending
  // that still has the session leaves the running flag free for a new pump or in the hands of one
  // already started.
  static std::optional<std::chrono::microseconds> refresh_step(const std::weak_ptr<SimulatorSessionInner>& weak) {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    if (self->closed()) {
      self->refresh_pump_running.store(false);
      return std::nullopt;
    }
    if (self->subscriber_count.load() == 0) {
      self->refresh_pump_running.store(false);
      // Asked again because a viewer that subscribed before the flag was cleared saw a running
      // pump and added none. Without this second look that viewer would have no pump at all.
      if (self->subscriber_count.load() == 0) return std::nullopt;
      // A viewer came back meanwhile: go on, unless it started a pump of its own.
      bool expected = false;
      if (!self->refresh_pump_running.compare_exchange_strong(expected, true)) return std::nullopt;
    }
    const auto period = SimulatorSession::shared_refresh_interval();
    // Takes the whole turn: sending the key-frame request also stamps the refresh time, so a
    // refresh would not be due anyway.
    if (self->keyframe_request_waiting.load(std::memory_order_relaxed) && self->keyframe_request_due()) {
      self->send_keyframe_request();
      return period;
    }
    // The picture is offered again only when no new frame came for a frame interval and its
    // eighth (the pump runs twice a frame interval in realtime mode, and encoded frames come back
    // with the jitter of their encoding): frames that keep coming need no refresh, and a refresh
    // would take an encoder slot from the next one.
    const std::uint64_t frame_interval_us = 1'000'000 / display_frame_rate();
    const auto since_frame = saturating_since(self->now_us(), self->last_frame_at_us.load(std::memory_order_relaxed));
    // At 60 frames a second the interval is 16666 µs and its eighth 2083 µs, so a refresh is
    // offered once 18749 µs have passed without a frame, and only if `kMinRefreshGap` allows it.
    if (since_frame >= frame_interval_us + frame_interval_us / 8) self->refresh_if_due();
    return period;
  }

  // The last viewer switches the foreground off unless an offer waits for its key frame: that
  // offer's viewer is about to watch.
  void viewer_left() {
    std::lock_guard lock(viewers_mutex);
    std::uint64_t before = subscriber_count.load();
    // A failed exchange reloads `before`, and a count of zero stays zero instead of wrapping. With
    // 2 viewers `before` ends as 2 and the count becomes 1, so the next line returns; with 1 it
    // goes on to switch the foreground off.
    while (!subscriber_count.compare_exchange_weak(before, before > 0 ? before - 1 : 0)) {
    }
    if (before > 1 || keyframe_waits > 0) return;
    stream->set_client_foreground(false);
    reset_stream_pipeline();
    metrics::counters::Metrics::add(metrics->stream_pipeline_resets);
  }

  void add_hold() noexcept { holds.fetch_add(1, std::memory_order_relaxed); }
  // `fetch_sub` gives the count before the drop, so 1 means this was the last hold. The hook is
  // taken out under the lock, so it runs at most once, and is called after the lock is released
  // because it may lead to closing or freeing the session.
  void drop_hold() noexcept {
    if (holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::function<void()> released;
    {
      std::lock_guard lock(hold_mutex);
      released = std::exchange(unheld, nullptr);
    }
    if (released) released();
  }
  // The count is checked under the mutex that `drop_hold` takes after its decrement. Either the
  // count is already zero and the callback runs here, or the last drop is still to come and will
  // find the stored callback.
  void when_unheld(std::function<void()> released) {
    {
      std::lock_guard lock(hold_mutex);
      if (holds.load(std::memory_order_acquire) != 0) {
        unheld = std::move(released);
        return;
      }
    }
    released();
  }

  const std::string udid;
  std::unique_ptr<NativeStream> stream;
  std::shared_ptr<metrics::counters::Metrics> metrics;
  runtime::Broadcast<SharedFramePacket> frames;
  mutable std::shared_mutex keyframe_mutex;
  // Latest key frame, or null before the first one and after a pipeline reset. Guarded by
  // `keyframe_mutex`.
  SharedFramePacket keyframe_cache;
  // Guards `state`. `ensure_started` takes `end_mutex` while holding this one, so no code may take
  // the two in the opposite order.
  mutable std::mutex state_mutex;
  std::condition_variable state_changed;
  SessionState state = SessionState::Detached;
  std::atomic<std::uint64_t> display_width{0};
  std::atomic<std::uint64_t> display_height{0};
  std::atomic<std::uint64_t> frame_sequence{0};
  // Time of the last frame in milliseconds for `snapshot`; the microsecond value below is the one
  // the pump measures with.
  std::atomic<std::uint64_t> last_frame_at_ms{0};
  std::atomic<std::uint64_t> last_frame_at_us{0};
  // Stamped by key-frame requests as well as by refreshes.
  std::atomic<std::uint64_t> last_refresh_request_us{0};
  std::atomic<std::uint64_t> last_keyframe_request_ms{0};
  //! A key-frame request came inside the interval and no key frame has come since.
  std::atomic<bool> keyframe_request_waiting{false};
  // Changed under `viewers_mutex`, but atomic because the pump and the handles read it without the
  // lock.
  std::atomic<std::uint64_t> subscriber_count{0};
  // Changes of the viewers and of the key-frame waits, each with its foreground switch, one at
  // a time: a switch made for a newcomer is never undone by a departure it overlapped.
  std::mutex viewers_mutex;
  std::uint64_t keyframe_waits = 0;  // under `viewers_mutex`
  //! A switch to the background that came while an offer waited for its key frame, made once
  //! no offer waits (under `viewers_mutex`).
  bool background_deferred = false;
  const bool is_tvos;
  const bool is_watchos;
  const bool rotation_unavailable;
  std::atomic<bool> display_ready{false};
  std::atomic<bool> refresh_pump_running{false};
  const WallClock clock;
  // Weak because the session does not own the timer; once it is gone, no new pump can start.
  const std::weak_ptr<refresh::RefreshTimer> refresh_timer;
  // Handles and subscriptions; the owner's hook runs when the count drops to zero.
  std::atomic<std::size_t> holds{0};
  // Guards `unheld`, the hook that the last `drop_hold` takes and runs.
  std::mutex hold_mutex;
  std::function<void()> unheld;
  // The end of the device: the owner's hook and the listeners of handles.
  mutable std::mutex end_mutex;
  bool device_has_ended = false;
  std::function<void()> owner_end_hook;
  std::map<std::uint64_t, std::function<void()>> end_listeners;
  std::uint64_t next_end_listener = 1;
};

std::unique_ptr<NativeStream> native_stream(native::bridge::NativeSession session) {
  return std::make_unique<NativeLayerStream>(std::move(session));
}

std::uint64_t system_wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A system clock set before its epoch gives a negative count, which would turn into a huge
  // unsigned time; it becomes 0 instead.
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

error::AppResult<SessionOwner> SessionOwner::create(const native::bridge::NativeBridge& bridge, std::string udid,
                                                   std::shared_ptr<metrics::counters::Metrics> metrics,
                                                   std::weak_ptr<refresh::RefreshTimer> refresh_timer) {
  auto native = bridge.create_session(udid);
  if (!native.ok()) return native.error();
  SessionOptions options;
  options.refresh_timer = std::move(refresh_timer);
  // A failed or empty lookup does not fail the creation: the flags keep their defaults and the
  // session is made all the same.
  if (auto record = bridge.simulator(udid); record.ok() && record->has_value()) {
    options.flags.is_tvos = native::bridge::simulator_is_tvos(**record);
    options.flags.is_watchos = native::bridge::simulator_is_watchos(**record);
  }
  return over(std::move(udid), native_stream(std::move(*native)), std::move(metrics), std::move(options));
}

SessionOwner SessionOwner::over(std::string udid, std::unique_ptr<NativeStream> stream,
                                std::shared_ptr<metrics::counters::Metrics> metrics, SessionOptions options) {
  auto inner = std::make_shared<SimulatorSessionInner>(std::move(udid), std::move(stream), std::move(metrics),
                                                       std::move(options));
  // Both handlers are in place before any handle exists, and `start` is reached only through a
  // handle, so the first frames already find their receiver.
  inner->install_frame_handler();
  inner->install_end_handler();
  return SessionOwner(std::move(inner));
}

// Closes the session held so far before taking the other one. The self-check matters: without it,
// assigning an owner to itself would close its own session.
SessionOwner& SessionOwner::operator=(SessionOwner&& other) noexcept {
  if (this != &other) {
    close();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

SessionOwner::~SessionOwner() { close(); }

SimulatorSession SessionOwner::handle() const { return SimulatorSession(inner_); }

// A moved-from owner has no inner state and does nothing. The destructor comes through here too,
// so closing early by hand is fine: the second close returns at once.
void SessionOwner::close() noexcept {
  if (inner_) inner_->close();
}

void SessionOwner::when_unheld(std::function<void()> released) const { inner_->when_unheld(std::move(released)); }
void SessionOwner::when_device_ends(std::function<void()> ended) const { inner_->when_device_ends(std::move(ended)); }

// Every non-null handle counts as one hold. Copies come through here and add their own, while a
// move passes the existing hold on and leaves the count alone.
SimulatorSession::SimulatorSession(std::shared_ptr<SimulatorSessionInner> inner) noexcept : inner_(std::move(inner)) {
  if (inner_) inner_->add_hold();
}
SimulatorSession::SimulatorSession(const SimulatorSession& other) noexcept : SimulatorSession(other.inner_) {}
SimulatorSession::SimulatorSession(SimulatorSession&& other) noexcept : inner_(std::move(other.inner_)) {}
SimulatorSession& SimulatorSession::operator=(const SimulatorSession& other) noexcept {
  // The temporary takes its hold before the old one is dropped, so assigning between two handles
  // of the same session never brings the count to zero.
  if (this != &other) *this = SimulatorSession(other);
  return *this;
}
SimulatorSession& SimulatorSession::operator=(SimulatorSession&& other) noexcept {
  if (this != &other) {
    release();
    inner_ = std::move(other.inner_);
  }
  return *this;
}
SimulatorSession::~SimulatorSession() { release(); }

void SimulatorSession::release() noexcept {
  // Emptying the member first makes a second release do nothing. The local pointer keeps the state
  // alive while the hook runs, even if that hook lets go of the owner.
  if (auto inner = std::move(inner_)) inner->drop_hold();
}

// One caller at a time starts the stream; the others wait and share a success. After a failure, a
// caller that was waiting or comes later finds `Failed`, sets `Attaching` itself and tries again.
// A session that is closed, or not running when its device has ended, gives an error.
error::AppResult<void> SimulatorSession::ensure_started() const {
  auto& s = *inner_;
  {
    std::unique_lock lock(s.state_mutex);
    for (;;) {
      if (s.state == SessionState::Attaching) {
        s.state_changed.wait(lock);
        continue;
      }
      if (s.state == SessionState::Ready || s.state == SessionState::Streaming) return {};
      if (s.state == SessionState::ShuttingDown || s.device_ended())
        return native::bridge::take_error_or_unknown(nullptr);
      s.state = SessionState::Attaching;
      break;
    }
  }
  // Called without the state lock, because `on_frame` and `close` need that lock while the start
  // is still running.
  auto started = s.stream->start();
  s.set_state(started.ok() ? SessionState::Ready : SessionState::Failed);
  return started;
}

void SimulatorSession::ensure_started_async(runtime::BlockingPool& pool,
                                            std::function<void(error::AppResult<void>)> done) const {
  // Shared because both the task and its cancellation callback need the one `done`, and
  // `std::function` requires copyable callables.
  auto finish = std::make_shared<std::function<void(error::AppResult<void>)>>(std::move(done));
  pool.spawn(
      [session = *this, finish]() mutable {
        // The task's own handle is dropped before the answer, so it no longer counts as a hold
        // when the callback runs.
        auto result = session.ensure_started();
        { auto drop = std::move(session); }
        (*finish)(std::move(result));
      },
      [finish] { (*finish)(error::AppError::join_failure("Failed to join start task", "task was cancelled")); });
}

struct FrameSubscription::Impl {
  // Declared before the receiver so that it is destroyed after it: the session, and with it the
  // broadcast, outlasts the receiver reading from it.
  SimulatorSession session;
  runtime::Broadcast<SharedFramePacket>::Receiver receiver;
};

FrameSubscription SimulatorSession::subscribe() const {
  auto& s = *inner_;
  s.set_state(SessionState::Streaming);
  {
    std::lock_guard lock(s.viewers_mutex);
    // Only the first viewer switches the foreground on. The count and the switch change under one
    // lock, so a departing last viewer cannot slip its switch to the background in between.
    if (s.subscriber_count.fetch_add(1) == 0) {
      s.background_deferred = false;  // not to be undone by an overlapping wait's end
      s.stream->set_client_foreground(true);
    }
  }
  // Comes after the count was raised; a pump started earlier could find no viewers and end at
  // once.
  s.ensure_refresh_pump();
  return FrameSubscription(std::make_unique<FrameSubscription::Impl>(FrameSubscription::Impl{*this, s.frames.subscribe()}));
}

// Waits for a key frame newer than the one cached at the call, or returns null on timeout, stop or
// the end of the channel. While it waits, the session is kept in the foreground even without
// viewers.
SharedFramePacket SimulatorSession::wait_for_keyframe(std::chrono::milliseconds timeout, std::stop_token stop) const {
  constexpr auto kStopCheck = std::chrono::milliseconds(50);
  auto& s = *inner_;
  {
    std::lock_guard lock(s.viewers_mutex);
    ++s.keyframe_waits;
    s.stream->set_client_foreground(true);
  }
  struct WaitEnd {
    SimulatorSessionInner& s;
    // Runs on every way out. The last wait to end carries out a switch to the background that was
    // put off meanwhile, unless a first viewer or a foreground call has cancelled it.
    ~WaitEnd() {
      std::lock_guard lock(s.viewers_mutex);
      if (--s.keyframe_waits == 0 && std::exchange(s.background_deferred, false)) s.stream->set_client_foreground(false);
    }
  } wait_end{s};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t baseline = 0;
  // With key frame 40 in the cache, 40 is refused and 47 accepted, so the caller never gets a
  // picture from before its request.
  if (auto cached = latest_keyframe()) baseline = cached->sequence;
  // Subscribed before the request is sent, so that the answer cannot pass by unseen.
  auto receiver = s.frames.subscribe();
  s.send_keyframe_request();
  for (;;) {
    if (auto cached = latest_keyframe(); cached && cached->sequence > baseline) return cached;
    if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) return nullptr;
    // A wait that can be stopped looks at its stop token between slices.
    auto until = stop.stop_possible() ? std::min(deadline, std::chrono::steady_clock::now() + kStopCheck) : deadline;
    auto got = receiver.recv_until(until);
    using Kind = runtime::Broadcast<SharedFramePacket>::Received::Kind;
    switch (got.kind) {
      case Kind::Value:
        // A packet that does not qualify leads to another request, which the key-frame interval
        // limits, so a fast stream does not flood the encoder.
        if ((*got.value)->keyframe && (*got.value)->sequence > baseline) return *got.value;
        s.request_keyframe();
        break;
      // The key frame may be among the skipped packets; the cache check at the top of the loop
      // finds it in that case.
      case Kind::Lagged: s.request_keyframe(); break;
      case Kind::Closed: return nullptr;
      case Kind::Empty:
        // Only the last slice ends the wait. A stoppable wait of 120 ms runs in slices of about
        // 50, 50 and 20 ms.
        if (until == deadline) return nullptr;
        break;
    }
  }
}

SharedFramePacket SimulatorSession::latest_keyframe() const {
  // Held only while the pointer is copied; the packet itself is shared, and a later cache reset
  // does not take it from the caller.
  std::shared_lock lock(inner_->keyframe_mutex);
  return inner_->keyframe_cache;
}

void SimulatorSession::request_keyframe() const { inner_->request_keyframe(); }
// Skips the interval that `request_keyframe` keeps to.
void SimulatorSession::request_keyframe_immediate() const { inner_->send_keyframe_request(); }

// The background waits while an offer waits for its key frame: in the background the encoder
// takes no picture, and that offer's key frame would never come.
void SimulatorSession::set_client_foreground(bool foreground) const {
  auto& s = *inner_;
  {
    std::lock_guard lock(s.viewers_mutex);
    // Assigned on every call, so a switch to the foreground also cancels a background switch that
    // was still put off.
    s.background_deferred = !foreground && s.keyframe_waits > 0;
    if (!s.background_deferred) s.stream->set_client_foreground(foreground);
  }
  if (foreground) s.request_keyframe();
}

void SimulatorSession::reconfigure_video_encoder() const { inner_->reset_stream_pipeline(); }

bool SimulatorSession::request_refresh_if_due() const { return inner_->refresh_if_due(); }

error::AppResult<void> SimulatorSession::send_edge_touch(std::string_view phase, std::uint32_t edge, double x,
                                                         double y) const {
  if (inner_->is_tvos)
    return error::AppError::bad_request(
        "tvOS simulators do not support direct screen touch. Use Enter and arrow keys instead.");
  return inner_->stream->native().send_edge_touch(phase, edge, x, y);
}

// Each value is read on its own, so figures from two neighbouring frames can mix when one arrives
// during the call. Size, sequence and time are 0 until the first frame.
nlohmann::json SimulatorSession::snapshot() const {
  auto& s = *inner_;
  nlohmann::json out = nlohmann::json::object();
  out["displayReady"] = s.display_ready.load(std::memory_order_relaxed);
  out["displayStatus"] = std::string(state::session_state_name(state()));
  out["displayWidth"] = s.display_width.load(std::memory_order_relaxed);
  out["displayHeight"] = s.display_height.load(std::memory_order_relaxed);
  out["frameSequence"] = s.frame_sequence.load(std::memory_order_relaxed);
  out["lastFrameAt"] = s.last_frame_at_ms.load(std::memory_order_relaxed);
  // Keeps the turns within 0..3: 5 quarter turns are reported as 1.
  out["rotationQuarterTurns"] = s.stream->rotation_quarter_turns() & 3u;
  auto encoder = s.stream->video_encoder_stats();
  // Anything but an object is replaced by an empty one, so readers can rely on the type of this
  // key.
  out["encoder"] = encoder.is_object() ? std::move(encoder) : nlohmann::json::object();
  return out;
}

const std::string& SimulatorSession::udid() const { return inner_->udid; }
const native::bridge::NativeSession& SimulatorSession::native() const { return inner_->stream->native(); }
bool SimulatorSession::is_tvos() const { return inner_->is_tvos; }
bool SimulatorSession::is_watchos() const { return inner_->is_watchos; }
bool SimulatorSession::rotation_unavailable() const { return inner_->rotation_unavailable; }
state::SessionState SimulatorSession::state() const {
  std::lock_guard lock(inner_->state_mutex);
  return inner_->state;
}
std::uint64_t SimulatorSession::subscriber_count() const { return inner_->subscriber_count.load(); }
std::uint64_t SimulatorSession::on_device_end(std::function<void()> ended) const {
  return inner_->on_device_end(std::move(ended));
}
void SimulatorSession::remove_device_end_listener(std::uint64_t id) const { inner_->remove_device_end_listener(id); }
bool SimulatorSession::device_ended() const { return inner_->device_ended(); }

// Time between two pump turns. A rate of 60 gives 16666 µs, or 8333 µs in realtime mode, where the
// rate is doubled. The cap applies after doubling: 200 becomes 240 rather than 400, which gives
// 4166 µs.
std::chrono::microseconds SimulatorSession::shared_refresh_interval() {
  std::uint64_t rate = display_frame_rate();
  if (env::flag("KELMORA_REALTIME_STREAM")) rate = std::min<std::uint64_t>(rate * 2, 240);
  return std::chrono::microseconds(1'000'000 / rate);
}

FrameSubscription::FrameSubscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameSubscription::FrameSubscription(FrameSubscription&&) noexcept = default;
FrameSubscription& FrameSubscription::operator=(FrameSubscription&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
FrameSubscription::~FrameSubscription() { release(); }

void FrameSubscription::release() noexcept {
  if (!impl_) return;
  // Has to come before the reset, which destroys the handle this call goes through and may drop
  // the session's last hold.
  impl_->session.inner_->viewer_left();
  impl_.reset();
}

namespace {
FrameSubscription::Received convert(runtime::Broadcast<SharedFramePacket>::Received got) {
  using Kind = runtime::Broadcast<SharedFramePacket>::Received::Kind;
  using Out = FrameSubscription::Received::Kind;
  switch (got.kind) {
    case Kind::Value: return {Out::Packet, std::move(*got.value), 0};
    case Kind::Lagged: return {Out::Lagged, nullptr, got.skipped};
    case Kind::Closed: return {Out::Closed, nullptr, 0};
    case Kind::Empty: break;
  }
  // A receive that found nothing ends here and gives a default-constructed result.
  return {};
}
}  // namespace

// Needs a subscription that still has its `impl_`; a moved-from one has none. The same holds for
// the other receive calls and `notify_when_ready`.
FrameSubscription::Received FrameSubscription::recv() { return convert(impl_->receiver.recv()); }
FrameSubscription::Received FrameSubscription::recv_until(std::chrono::steady_clock::time_point deadline) {
  return convert(impl_->receiver.recv_until(deadline));
}
FrameSubscription::Received FrameSubscription::try_recv() { return convert(impl_->receiver.try_recv()); }
void FrameSubscription::notify_when_ready(std::function<void()> wake) { impl_->receiver.notify_when_ready(std::move(wake)); }

}  // namespace session
}  // namespace kelmora::simulators
