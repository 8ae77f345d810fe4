#include "simulators/session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "native/native_bridge.hpp"
#include "native/take_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/broadcast.hpp"
#include "text/trim.hpp"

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
  return "Detached";
}

}  // namespace state

namespace session {

using state::SessionState;
using transport::packet::FramePacket;
using transport::packet::SharedFramePacket;

namespace {

constexpr std::size_t kFrameChannelDepth = 128;
constexpr std::uint64_t kKeyframeIntervalMs = 250;
constexpr std::uint64_t kRefreshIntervalUs = 4166;
constexpr std::string_view kTarget = "kelmora::simulators::session";

struct FreeString {
  void operator()(char* text) const { zrp_native_free_string(text); }
};

class NativeLayerStream final : public NativeStream {
 public:
  explicit NativeLayerStream(native::bridge::NativeSession session) : session_(std::move(session)) {}

  const native::bridge::NativeSession& native() const override { return session_; }
  error::AppResult<void> start() override {
    char* error = nullptr;
    if (zrp_native_session_start(session_.handle(), &error)) {
      if (error) zrp_native_free_string(error);
      return {};
    }
    return native::bridge::take_error_or_unknown(error);
  }
  void request_refresh() override { zrp_native_session_request_refresh(session_.handle()); }
  void request_keyframe() override { zrp_native_session_request_keyframe(session_.handle()); }
  void reconfigure_video_encoder() override { zrp_native_session_reconfigure_video_encoder(session_.handle()); }
  void set_client_foreground(bool foreground) override {
    zrp_native_session_set_client_foreground(session_.handle(), foreground);
  }
  std::uint32_t rotation_quarter_turns() override { return zrp_native_session_rotation_quarter_turns(session_.handle()); }
  nlohmann::json video_encoder_stats() override { return session_.video_encoder_stats(); }
  void set_frame_callback(zrp_native_frame_callback callback, void* user_data) override {
    zrp_native_session_set_frame_callback(session_.handle(), callback, user_data);
  }

 private:
  native::bridge::NativeSession session_;
};

std::uint64_t saturating_since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

std::optional<std::uint64_t> parse_rate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > 1'000'000) continue;  // far past the clamp; keep it from overflowing
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// The shared state of one session; it ends with its last handle, subscription or pump.
class SimulatorSessionInner : public std::enable_shared_from_this<SimulatorSessionInner> {
 public:
  // The frame callback's user pointer: it outlives every callback, since the stream is told
  // to clear the callback before the context goes.
  struct CallbackContext {
    std::weak_ptr<SimulatorSessionInner> inner;
  };

  SimulatorSessionInner(std::string u, std::unique_ptr<NativeStream> s, std::shared_ptr<metrics::counters::Metrics> m,
                        DeviceFlags flags, WallClock c)
      : udid(std::move(u)),
        stream(std::move(s)),
        metrics(std::move(m)),
        frames(kFrameChannelDepth),
        is_tvos(flags.is_tvos),
        is_watchos(flags.is_watchos),
        rotation_unavailable(flags.is_tvos || flags.is_watchos),
        clock(c ? std::move(c) : WallClock(system_wall_clock_us)) {}

  ~SimulatorSessionInner() {
    frames.close();
    if (in_frame_callback) {
      // The last owner went inside the frame callback: tearing the native session down here
      // would wait on this very call.
      std::thread([stream = std::move(stream), context = std::move(context)]() mutable {
        stream->set_frame_callback(nullptr, nullptr);
        stream.reset();
      }).detach();
      return;
    }
    // No frame may reach the context once it is gone; the stream's release clears the
    // callback too, but it is cleared here first so the order does not depend on it.
    stream->set_frame_callback(nullptr, nullptr);
    stream.reset();
  }

  static thread_local bool in_frame_callback;

  std::uint64_t now_us() const { return clock(); }
  std::uint64_t now_ms() const { return clock() / 1000; }

  void send_keyframe_request() {
    last_keyframe_request_ms.store(now_ms(), std::memory_order_relaxed);
    last_refresh_request_us.store(now_us(), std::memory_order_relaxed);
    metrics::counters::Metrics::add(metrics->keyframe_requests);
    stream->request_keyframe();
  }

  void request_keyframe() {
    const auto now = now_ms();
    if (saturating_since(now, last_keyframe_request_ms.load(std::memory_order_relaxed)) >= kKeyframeIntervalMs) {
      send_keyframe_request();
      return;
    }
    const auto now_micros = now_us();
    if (saturating_since(now_micros, last_refresh_request_us.load(std::memory_order_relaxed)) >= kRefreshIntervalUs) {
      last_refresh_request_us.store(now_micros, std::memory_order_relaxed);
      stream->request_refresh();
    }
  }

  void reset_stream_pipeline() {
    {
      std::unique_lock lock(keyframe_mutex);
      keyframe_cache.reset();
    }
    last_keyframe_request_ms.store(0, std::memory_order_relaxed);
    last_refresh_request_us.store(0, std::memory_order_relaxed);
    stream->reconfigure_video_encoder();
  }

  void set_state(SessionState next) {
    {
      std::lock_guard lock(state_mutex);
      state = next;
    }
    state_changed.notify_all();
  }

  void on_frame(const zrp_native_frame& record) {
    auto packet = FramePacket::from_session_frame(record);  // releases both byte ranges
    if (!packet) return;
    metrics::counters::Metrics::add(metrics->frames_encoded);
    if (packet->keyframe) {
      metrics::counters::Metrics::add(metrics->keyframes_encoded);
      std::unique_lock lock(keyframe_mutex);
      keyframe_cache = packet;
    }
    display_ready.store(true, std::memory_order_relaxed);
    display_width.store(packet->width, std::memory_order_relaxed);
    display_height.store(packet->height, std::memory_order_relaxed);
    frame_sequence.store(packet->sequence, std::memory_order_relaxed);
    last_frame_at_ms.store(now_ms(), std::memory_order_relaxed);
    logging::debug(kTarget, "native frame received udid={} sequence={} keyframe={}", udid, packet->sequence,
                   packet->keyframe);
    frames.send(std::move(packet));
    bool woke = false;
    {
      std::lock_guard lock(state_mutex);
      if (state == SessionState::Attaching) {
        state = SessionState::Ready;
        woke = true;
      }
    }
    if (woke) state_changed.notify_all();
  }

  static void frame_callback(const zrp_native_frame* record, void* user_data) {
    if (!record) return;
    auto* context = static_cast<CallbackContext*>(user_data);
    auto inner = context ? context->inner.lock() : nullptr;
    if (!inner) {
      zrp_native_release_shared_bytes(record->decoder_config);
      zrp_native_release_shared_bytes(record->sample);
      return;
    }
    in_frame_callback = true;
    inner->on_frame(*record);
    inner.reset();
    in_frame_callback = false;
  }

  // The pump holds the session only while it works on it: the viewers' subscriptions keep it
  // alive, and a pump that outlived them must not be the one that tears it down later.
  void start_refresh_pump() {
    std::thread([weak = weak_from_this()] { run_refresh_pump(weak); }).detach();
  }

  static void run_refresh_pump(const std::weak_ptr<SimulatorSessionInner>& weak) {
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
      std::chrono::microseconds interval;
      {
        auto self = weak.lock();
        if (!self) return;
        if (self->subscriber_count.load() == 0) {
          self->refresh_pump_running.store(false);
          if (self->subscriber_count.load() == 0) return;
          bool expected = false;
          if (!self->refresh_pump_running.compare_exchange_strong(expected, true)) return;
        }
        const auto now_micros = self->now_us();
        if (saturating_since(now_micros, self->last_refresh_request_us.load(std::memory_order_relaxed)) >=
            kRefreshIntervalUs) {
          self->last_refresh_request_us.store(now_micros, std::memory_order_relaxed);
          self->stream->request_refresh();
        }
        interval = SimulatorSession::shared_refresh_interval();
      }
      const auto now = std::chrono::steady_clock::now();
      deadline += interval;
      if (deadline <= now) deadline = now + interval;
      std::this_thread::sleep_until(deadline);
    }
  }

  void viewer_left() {
    std::uint64_t before = subscriber_count.load();
    while (!subscriber_count.compare_exchange_weak(before, before > 0 ? before - 1 : 0)) {
    }
    if (before > 1) return;
    stream->set_client_foreground(false);
    reset_stream_pipeline();
    metrics::counters::Metrics::add(metrics->stream_pipeline_resets);
  }

  const std::string udid;
  std::unique_ptr<NativeStream> stream;
  std::shared_ptr<metrics::counters::Metrics> metrics;
  runtime::Broadcast<SharedFramePacket> frames;
  mutable std::shared_mutex keyframe_mutex;
  SharedFramePacket keyframe_cache;
  mutable std::mutex state_mutex;
  std::condition_variable state_changed;
  SessionState state = SessionState::Detached;
  std::atomic<std::uint64_t> display_width{0};
  std::atomic<std::uint64_t> display_height{0};
  std::atomic<std::uint64_t> frame_sequence{0};
  std::atomic<std::uint64_t> last_frame_at_ms{0};
  std::atomic<std::uint64_t> last_refresh_request_us{0};
  std::atomic<std::uint64_t> last_keyframe_request_ms{0};
  std::atomic<std::uint64_t> subscriber_count{0};
  const bool is_tvos;
  const bool is_watchos;
  const bool rotation_unavailable;
  std::atomic<bool> display_ready{false};
  std::atomic<bool> refresh_pump_running{false};
  const WallClock clock;
  std::unique_ptr<CallbackContext> context;
};

thread_local bool SimulatorSessionInner::in_frame_callback = false;

std::unique_ptr<NativeStream> native_stream(native::bridge::NativeSession session) {
  return std::make_unique<NativeLayerStream>(std::move(session));
}

std::uint64_t system_wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

error::AppResult<SimulatorSession> SimulatorSession::create(const native::bridge::NativeBridge& bridge, std::string udid,
                                                            std::shared_ptr<metrics::counters::Metrics> metrics) {
  auto native = bridge.create_session(udid);
  if (!native.ok()) return native.error();
  DeviceFlags flags;
  if (auto record = bridge.simulator(udid); record.ok() && record->has_value()) {
    flags.is_tvos = native::bridge::simulator_is_tvos(**record);
    flags.is_watchos = native::bridge::simulator_is_watchos(**record);
  }
  return over(std::move(udid), native_stream(std::move(*native)), std::move(metrics), flags);
}

SimulatorSession SimulatorSession::over(std::string udid, std::unique_ptr<NativeStream> stream,
                                        std::shared_ptr<metrics::counters::Metrics> metrics, DeviceFlags flags,
                                        WallClock clock) {
  auto inner = std::make_shared<SimulatorSessionInner>(std::move(udid), std::move(stream), std::move(metrics), flags,
                                                       std::move(clock));
  inner->context = std::make_unique<SimulatorSessionInner::CallbackContext>();
  inner->context->inner = inner;
  inner->stream->set_frame_callback(&SimulatorSessionInner::frame_callback, inner->context.get());
  return SimulatorSession(std::move(inner));
}

SimulatorSession::~SimulatorSession() {
  if (inner_ && inner_.use_count() == 1) inner_->set_state(SessionState::ShuttingDown);
}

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
      s.state = SessionState::Attaching;
      break;
    }
  }
  auto started = s.stream->start();
  s.set_state(started.ok() ? SessionState::Ready : SessionState::Failed);
  return started;
}

void SimulatorSession::ensure_started_async(runtime::BlockingPool& pool,
                                            std::function<void(error::AppResult<void>)> done) const {
  auto finish = std::make_shared<std::function<void(error::AppResult<void>)>>(std::move(done));
  pool.spawn(
      [session = *this, finish]() mutable {
        auto result = session.ensure_started();
        { auto drop = std::move(session); }
        (*finish)(std::move(result));
      },
      [finish] { (*finish)(error::AppError::join_failure("Failed to join start task", "task was cancelled")); });
}

struct FrameSubscription::Impl {
  std::shared_ptr<SimulatorSessionInner> inner;
  runtime::Broadcast<SharedFramePacket>::Receiver receiver;
};

FrameSubscription SimulatorSession::subscribe() const {
  auto& s = *inner_;
  s.set_state(SessionState::Streaming);
  if (s.subscriber_count.fetch_add(1) == 0) s.stream->set_client_foreground(true);
  bool expected = false;
  if (s.refresh_pump_running.compare_exchange_strong(expected, true)) s.start_refresh_pump();
  return FrameSubscription(std::make_unique<FrameSubscription::Impl>(FrameSubscription::Impl{inner_, s.frames.subscribe()}));
}

SharedFramePacket SimulatorSession::wait_for_keyframe(std::chrono::milliseconds timeout) const {
  auto& s = *inner_;
  s.stream->set_client_foreground(true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t baseline = 0;
  if (auto cached = latest_keyframe()) baseline = cached->sequence;
  auto receiver = s.frames.subscribe();
  s.send_keyframe_request();
  for (;;) {
    if (auto cached = latest_keyframe(); cached && cached->sequence > baseline) return cached;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    auto got = receiver.recv_until(deadline);
    using Kind = runtime::Broadcast<SharedFramePacket>::Received::Kind;
    switch (got.kind) {
      case Kind::Value:
        if ((*got.value)->keyframe && (*got.value)->sequence > baseline) return *got.value;
        s.request_keyframe();
        break;
      case Kind::Lagged: s.request_keyframe(); break;
      case Kind::Closed:
      case Kind::Empty: return nullptr;
    }
  }
}

SharedFramePacket SimulatorSession::latest_keyframe() const {
  std::shared_lock lock(inner_->keyframe_mutex);
  return inner_->keyframe_cache;
}

void SimulatorSession::request_keyframe() const { inner_->request_keyframe(); }
void SimulatorSession::request_keyframe_immediate() const { inner_->send_keyframe_request(); }

void SimulatorSession::set_client_foreground(bool foreground) const {
  inner_->stream->set_client_foreground(foreground);
  if (foreground) inner_->request_keyframe();
}

void SimulatorSession::reconfigure_video_encoder() const { inner_->reset_stream_pipeline(); }

bool SimulatorSession::request_refresh_if_due() const {
  auto& s = *inner_;
  const auto now = s.now_us();
  if (saturating_since(now, s.last_refresh_request_us.load(std::memory_order_relaxed)) <= 4165) return false;
  s.last_refresh_request_us.store(now, std::memory_order_relaxed);
  s.stream->request_refresh();
  return true;
}

error::AppResult<void> SimulatorSession::send_edge_touch(std::string_view phase, std::uint32_t edge, double x,
                                                         double y) const {
  if (inner_->is_tvos)
    return error::AppError::bad_request(
        "tvOS simulators do not support direct screen touch. Use Enter and arrow keys instead.");
  return inner_->stream->native().send_edge_touch(phase, edge, x, y);
}

nlohmann::json SimulatorSession::snapshot() const {
  auto& s = *inner_;
  nlohmann::json out = nlohmann::json::object();
  out["displayReady"] = s.display_ready.load(std::memory_order_relaxed);
  out["displayStatus"] = std::string(state::session_state_name(state()));
  out["displayWidth"] = s.display_width.load(std::memory_order_relaxed);
  out["displayHeight"] = s.display_height.load(std::memory_order_relaxed);
  out["frameSequence"] = s.frame_sequence.load(std::memory_order_relaxed);
  out["lastFrameAt"] = s.last_frame_at_ms.load(std::memory_order_relaxed);
  out["rotationQuarterTurns"] = s.stream->rotation_quarter_turns() & 3u;
  auto encoder = s.stream->video_encoder_stats();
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

std::chrono::microseconds SimulatorSession::shared_refresh_interval() {
  auto text = env::get_utf8("KELMORA_REALTIME_FPS");
  if (!text) text = env::get_utf8("KELMORA_LOCAL_STREAM_FPS");
  std::uint64_t rate = 60;
  if (auto parsed = parse_rate(text)) rate = std::clamp<std::uint64_t>(*parsed, 15, 240);
  if (auto realtime = env::get_utf8("KELMORA_REALTIME_STREAM")) {
    std::string word(text::trim(*realtime));
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word == "1" || word == "on" || word == "yes" || word == "true") rate = std::min<std::uint64_t>(rate * 2, 240);
  }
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
  impl_->inner->viewer_left();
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
  return {};
}
}  // namespace

FrameSubscription::Received FrameSubscription::recv() { return convert(impl_->receiver.recv()); }
FrameSubscription::Received FrameSubscription::recv_until(std::chrono::steady_clock::time_point deadline) {
  return convert(impl_->receiver.recv_until(deadline));
}
FrameSubscription::Received FrameSubscription::try_recv() { return convert(impl_->receiver.try_recv()); }
void FrameSubscription::notify_when_ready(std::function<void()> wake) { impl_->receiver.notify_when_ready(std::move(wake)); }

}  // namespace session
}  // namespace kelmora::simulators
