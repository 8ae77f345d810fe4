#pragma once
// One simulator's live display stream: the native streaming session, its encoded frames turned
// into shared packets and fanned out to every viewer (128 packets deep), the newest key frame,
// rate-limited key-frame and refresh requests, viewer tracking with a refresh pump, and the
// display state as JSON.
//
// `SessionOwner` is the one owner of a session (the registry holds it); only its `close`
// tears the native session down. `SimulatorSession` is the cheap, copyable handle that
// viewers, queues and routes hold: it keeps the shared state readable but never owns the
// native session, and once the owner has closed, its calls do nothing (or fail). The owner
// can learn when the last handle and subscription are gone.
//
// Calls that reach the native session's display queue (start, key-frame and refresh requests,
// foreground changes, encoder rebuilds, snapshots, key-frame waits, edge touches, `subscribe`
// and dropping the last subscription) may block: make them on the blocking pool, never on a
// runtime worker. So does `SessionOwner::close`.
#include <chrono>
#include <stop_token>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "metrics/counters.hpp"
#include "native/native_session.hpp"
#include "transport/packet.hpp"

namespace kelmora::runtime {
class BlockingPool;
}
namespace kelmora::native::bridge {
class NativeBridge;
}
namespace kelmora::simulators::refresh {
class RefreshTimer;
}

namespace kelmora::simulators::state {

enum class SessionState { Detached, Attaching, Ready, Streaming, Failed, ShuttingDown };

//! "Detached", "Attaching", …, as the snapshot reports it.
std::string_view session_state_name(SessionState state);

}  // namespace kelmora::simulators::state

namespace kelmora::simulators::session {

//! The calls a session makes on its native streaming session. The service's implementation
//! forwards to the native layer; tests put their own in its place.
class NativeStream {
 public:
  virtual ~NativeStream() = default;
  //! The owner of the handle, for the input calls.
  virtual const native::bridge::NativeSession& native() const = 0;
  //! `Native` with the native text, or "Unknown native error.", on failure.
  virtual error::AppResult<void> start() = 0;
  virtual void request_refresh() = 0;
  virtual void request_keyframe() = 0;
  virtual void reconfigure_video_encoder() = 0;
  virtual void set_client_foreground(bool foreground) = 0;
  virtual std::uint32_t rotation_quarter_turns() = 0;
  //! The encoder's statistics object; empty when the native layer gives none.
  virtual nlohmann::json video_encoder_stats() = 0;
  //! An empty handler stops delivery; once this returns the old one is not running and never runs again.
  virtual void set_frame_handler(native::bridge::NativeSession::FrameHandler handler) = 0;
  //! `handler` runs once, on the native layer's thread, when the device stopped running; it must
  //! not call back into the stream. An empty one removes it; same waiting rules as frames.
  virtual void set_end_handler(native::bridge::NativeSession::EndHandler handler) { (void)handler; }
  //! Destroys the native session (blocking); the calls above do nothing afterwards.
  virtual void close() = 0;
};

//! The native layer's streaming session behind `NativeStream`.
std::unique_ptr<NativeStream> native_stream(native::bridge::NativeSession session);

//! Wall clock in microseconds since the Unix epoch (0 before it); replaceable in tests.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_us();

//! Fixed facts about the simulator, read once at creation.
struct DeviceFlags {
  bool is_tvos = false;
  bool is_watchos = false;
};

//! Refreshes wait at least this long after the last refresh or key-frame request.
inline constexpr std::chrono::microseconds kMinRefreshGap{4166};

class SimulatorSessionInner;
class FrameSubscription;
class SimulatorSession;

//! What a session is made with besides its stream.
struct SessionOptions {
  DeviceFlags flags;
  //! The timer its refresh pump runs on; not owned (no pump runs once it is gone).
  std::weak_ptr<refresh::RefreshTimer> refresh_timer;
  //! The clock of the request limits (the system wall clock when empty).
  WallClock clock;
};

//! The one owner of a session. Move-only; the destructor closes.
class SessionOwner {
 public:
  //! Creates the native streaming session (not started) and looks the simulator up for its
  //! flags (a failed lookup leaves them false). Blocks on native calls.
  static error::AppResult<SessionOwner> create(const native::bridge::NativeBridge& bridge, std::string udid,
                                               std::shared_ptr<metrics::counters::Metrics> metrics,
                                               std::weak_ptr<refresh::RefreshTimer> refresh_timer);
  //! A session over an existing stream; installs the frame handler, does not start it.
  static SessionOwner over(std::string udid, std::unique_ptr<NativeStream> stream,
                           std::shared_ptr<metrics::counters::Metrics> metrics, SessionOptions options);

  SessionOwner(SessionOwner&&) noexcept = default;
  SessionOwner& operator=(SessionOwner&& other) noexcept;
  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;
  ~SessionOwner();

  //! A new handle.
  SimulatorSession handle() const;
  //! Marks the session ShuttingDown, ends its refresh pump and its viewers' channels (they
  //! read Closed), stops the frames and destroys the native session, waiting for native calls
  //! in progress. Idempotent; blocks.
  void close() noexcept;
  //! Runs `released` once no handle or subscription is left: at once (here) when none is,
  //! else on the thread that drops the last. Once per session; a later call replaces an
  //! earlier one that has not run.
  void when_unheld(std::function<void()> released) const;
  //! Runs `ended` once when the device stops running (on the native layer's thread; it must
  //! neither block nor close the session there), at once (here) when it already has. Once per
  //! session; a later call replaces an earlier one that has not run.
  void when_device_ends(std::function<void()> ended) const;

 private:
  explicit SessionOwner(std::shared_ptr<SimulatorSessionInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<SimulatorSessionInner> inner_;
};

class SimulatorSession {
 public:
  SimulatorSession(const SimulatorSession& other) noexcept;
  SimulatorSession& operator=(const SimulatorSession& other) noexcept;
  SimulatorSession(SimulatorSession&& other) noexcept;
  SimulatorSession& operator=(SimulatorSession&& other) noexcept;
  ~SimulatorSession();

  //! Runs the native start unless the session is Ready or Streaming (or closed: `Native`
  //! "Unknown native error."); joins a start already
  //! running. A failure is reported to the caller whose attempt failed only; waiters woken by
  //! it try again themselves. Blocks up to about 12 s.
  error::AppResult<void> ensure_started() const;
  //! `ensure_started` on the blocking pool; `done` runs on a pool thread (or, if the pool
  //! refuses the task, with `Internal` "Failed to join start task: …").
  void ensure_started_async(runtime::BlockingPool& pool, std::function<void(error::AppResult<void>)> done) const;

  //! A viewer's hold on the packets sent from now on (a closed session's channel is closed).
  //! The first viewer switches the client foreground on; every subscription makes sure a
  //! refresh pump runs.
  FrameSubscription subscribe() const;

  //! The first key frame newer than the one cached when the wait began, or none at the
  //! deadline, when the channel ends or once `stop` is requested. Asks for key frames itself;
  //! while it waits, the last viewer's departure leaves the client foreground on. Blocks.
  transport::packet::SharedFramePacket wait_for_keyframe(std::chrono::milliseconds timeout,
                                                         std::stop_token stop = {}) const;
  //! The cached key frame, if any.
  transport::packet::SharedFramePacket latest_keyframe() const;

  //! A key frame at most every 250 ms, else a refresh at most every `kMinRefreshGap`, else nothing;
  //! a request inside the 250 ms is sent by the refresh pump once they are over, unless a key
  //! frame came first.
  void request_keyframe() const;
  //! A key frame now, whatever the 250 ms limit says.
  void request_keyframe_immediate() const;
  //! Passes the flag on; a true flag is followed by `request_keyframe`.
  void set_client_foreground(bool foreground) const;
  //! Drops the cached key frame and the request times and rebuilds the native encoder.
  void reconfigure_video_encoder() const;
  //! Refreshes the display frame when `kMinRefreshGap` or more passed since the last refresh or
  //! key-frame request; true when it asked.
  bool request_refresh_if_due() const;

  //! `BadRequest` on an Apple TV simulator; the native result otherwise. Blocks.
  error::AppResult<void> send_edge_touch(std::string_view phase, std::uint32_t edge, double x, double y) const;

  //! {"displayReady", "displayStatus", "displayWidth", "displayHeight", "frameSequence",
  //! "lastFrameAt", "rotationQuarterTurns", "encoder"}. Blocks on two native queries.
  nlohmann::json snapshot() const;

  const std::string& udid() const;
  const native::bridge::NativeSession& native() const;
  bool is_tvos() const;
  bool is_watchos() const;
  bool rotation_unavailable() const;
  state::SessionState state() const;
  //! Live frame subscriptions.
  std::uint64_t subscriber_count() const;

  //! Runs `ended` once when the device stops running (on the native layer's thread: it must
  //! not block), at once (here) when it already has. The id removes it again; a call already
  //! under way may still run, so listeners hold only weak links.
  std::uint64_t on_device_end(std::function<void()> ended) const;
  void remove_device_end_listener(std::uint64_t id) const;
  //! The device stopped running under this session.
  bool device_ended() const;

  //! Two handles of the same session.
  bool same_session(const SimulatorSession& other) const { return inner_ == other.inner_; }

  //! The display refresh period from KELMORA_REALTIME_FPS / KELMORA_LOCAL_STREAM_FPS (60 by
  //! default, 15..240) and KELMORA_REALTIME_STREAM (doubled, at most 240).
  static std::chrono::microseconds shared_refresh_interval();

 private:
  friend class SessionOwner;
  friend class FrameSubscription;
  explicit SimulatorSession(std::shared_ptr<SimulatorSessionInner> inner) noexcept;
  void release() noexcept;

  std::shared_ptr<SimulatorSessionInner> inner_;
};

//! One viewer's receiving end. Dropping the last one, while no key-frame wait runs, switches the
//! client foreground off, empties the key-frame cache, resets the request times and rebuilds
//! the encoder.
class FrameSubscription {
 public:
  struct Received {
    enum class Kind { Packet, Lagged, Closed, Empty };
    Kind kind = Kind::Empty;
    transport::packet::SharedFramePacket packet;  //!< Kind::Packet
    std::uint64_t skipped = 0;                    //!< Kind::Lagged
  };

  FrameSubscription(FrameSubscription&&) noexcept;
  FrameSubscription& operator=(FrameSubscription&&) noexcept;
  FrameSubscription(const FrameSubscription&) = delete;
  FrameSubscription& operator=(const FrameSubscription&) = delete;
  ~FrameSubscription();

  //! Waits for the next packet, a lag report or the end of the channel.
  Received recv();
  //! As `recv`, Empty at the deadline.
  Received recv_until(std::chrono::steady_clock::time_point deadline);
  //! Empty when nothing is waiting.
  Received try_recv();
  //! Calls `wake` once (from the producer's thread, or at once) when `try_recv` has something.
  //! It may run after this subscription is gone: let it hold what it uses.
  void notify_when_ready(std::function<void()> wake);

 private:
  friend class SimulatorSession;
  struct Impl;
  explicit FrameSubscription(std::unique_ptr<Impl> impl);
  void release() noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmora::simulators::session
