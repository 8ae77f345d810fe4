#include "transport/webrtc/media_stream.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "logging/logging.hpp"
#include "text/trim.hpp"
#include "transport/webrtc/h264_sample.hpp"
#include "transport/webrtc/ice_settings.hpp"

namespace kelmora::transport::webrtc {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "kelmora::webrtc";
constexpr std::size_t kFrameCapacity = 128;
constexpr auto kCheckInterval = 250ms;
constexpr auto kConnectPoll = 10ms;
constexpr auto kDisconnectedLimit = 12s;

std::optional<std::string> trimmed_client(const std::optional<std::string>& client) {
  if (!client) return std::nullopt;
  auto t = text::trim(*client);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Counts the stream in the service's gauges for its whole life.
class MetricsGuard {
 public:
  explicit MetricsGuard(std::shared_ptr<metrics::counters::Metrics> metrics) : metrics_(std::move(metrics)) {
    metrics::counters::Metrics::add(metrics_->subscribers_connected);
    metrics::counters::Metrics::add(metrics_->active_streams);
  }
  ~MetricsGuard() {
    metrics::counters::Metrics::add(metrics_->subscribers_disconnected);
    auto& gauge = metrics_->active_streams;
    auto value = gauge.load();
    while (value > 0 && !gauge.compare_exchange_weak(value, value - 1)) {
    }
  }
  MetricsGuard(const MetricsGuard&) = delete;
  MetricsGuard& operator=(const MetricsGuard&) = delete;

 private:
  std::shared_ptr<metrics::counters::Metrics> metrics_;
};
}  // namespace

class StreamMailbox {
 public:
  enum class Kind { Stop, Tick, Command, Frame, Lagged, SourceClosed, Drain };
  struct Event {
    Kind kind;
    WebRtcStreamCommand command;
    packet::SharedFramePacket frame;
    std::uint64_t lagged = 0;
  };

  void wake() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool push_command(const WebRtcStreamCommand& command) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    commands_.push_back(command);
    cv_.notify_all();
    return true;
  }
  void push_frame(packet::SharedFramePacket frame) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return;
    if (frames_.size() >= kFrameCapacity) {
      frames_.pop_front();
      ++lagged_;
    }
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  }
  void push_lag(std::uint64_t n) {
    std::lock_guard lock(mutex_);
    lagged_ += n;
    cv_.notify_all();
  }
  void source_ready() {
    std::lock_guard lock(mutex_);
    source_ready_ = true;
    cv_.notify_all();
  }
  void close_source() {
    std::lock_guard lock(mutex_);
    source_closed_ = true;
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    commands_.clear();
    frames_.clear();
  }

  //! The next event; several ready at once are taken in random order. `frames` false leaves
  //! frame events waiting.
  Event next(Clock::time_point tick_at, bool frames) {
    std::unique_lock lock(mutex_);
    while (true) {
      Kind ready[4];
      int count = 0;
      if (stopped_) ready[count++] = Kind::Stop;
      if (Clock::now() >= tick_at) ready[count++] = Kind::Tick;
      if (!commands_.empty()) ready[count++] = Kind::Command;
      bool frame_ready = frames && (lagged_ > 0 || !frames_.empty() || source_closed_);
      if (frame_ready) ready[count++] = Kind::Frame;
      if (source_ready_ && !source_closed_) {
        source_ready_ = false;
        return Event{Kind::Drain, {}, nullptr, 0};
      }
      if (count > 0) {
        Kind kind = ready[count == 1 ? 0 : std::uniform_int_distribution<int>(0, count - 1)(engine_)];
        Event event{kind, {}, nullptr, 0};
        if (kind == Kind::Command) {
          event.command = commands_.front();
          commands_.pop_front();
        } else if (kind == Kind::Frame) {
          if (lagged_ > 0) {
            event.kind = Kind::Lagged;
            event.lagged = std::exchange(lagged_, 0);
          } else if (!frames_.empty()) {
            event.frame = std::move(frames_.front());
            frames_.pop_front();
          } else {
            event.kind = Kind::SourceClosed;
          }
        }
        return event;
      }
      cv_.wait_until(lock, tick_at);
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool source_closed_ = false;
  bool source_ready_ = false;
  bool receiver_gone_ = false;
  std::uint64_t lagged_ = 0;
  std::deque<WebRtcStreamCommand> commands_;
  std::deque<packet::SharedFramePacket> frames_;
  std::mt19937 engine_{std::random_device{}()};
};

WebRtcCommandChannel make_webrtc_command_channel() {
  auto mailbox = std::make_shared<StreamMailbox>();
  std::weak_ptr<StreamMailbox> weak = mailbox;
  return {[weak](const WebRtcStreamCommand& command) {
            auto box = weak.lock();
            return box && box->push_command(command);
          },
          mailbox};
}

error::Result<void> write_frame_sample(Micros duration, const RtpWriter& writer, H264Packetizer& packetizer,
                                       const packet::FramePacket& frame, bool realtime,
                                       std::optional<Clock::time_point> deadline, bool* timed_out) {
  auto access_unit = h264_annex_b_access_unit(frame);
  if (!access_unit.ok()) return error::Error(access_unit.error());
  auto packets = packetizer.packetize(*access_unit, rtp_time_advance(static_cast<std::uint64_t>(duration.count())));
  auto plan = pacing_plan(realtime, packets.size(), duration);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    if (deadline && Clock::now() >= *deadline) {
      if (timed_out) *timed_out = true;
      return {};
    }
    auto written = writer(packets[k]);
    if (!written.ok()) return written.error();
    if (plan.pause_after(k + 1, packets.size())) {
      auto wake = Clock::now() + plan.pause;
      if (deadline && wake > *deadline) wake = *deadline;
      std::this_thread::sleep_until(wake);
    }
  }
  return {};
}

error::Result<FrameWrite> write_frame_sample_with_timeout(Micros duration, const RtpWriter& writer,
                                                          H264Packetizer& packetizer, const packet::FramePacket& frame,
                                                          bool realtime, Micros realtime_duration) {
  auto budget = write_budget(realtime, frame.keyframe, realtime_duration);
  auto start = Clock::now();
  bool timed_out = false;
  auto result = write_frame_sample(duration, writer, packetizer, frame, realtime, start + budget, &timed_out);
  if (!result.ok()) return result.error();
  if (!timed_out) return FrameWrite::Written;
  logging::warn(kTarget, "WebRTC frame write timed out: elapsed_ms={} threshold_ms={} keyframe={} realtime={}",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
                std::chrono::duration_cast<std::chrono::milliseconds>(budget).count(), frame.keyframe, realtime);
  return FrameWrite::TimedOut;
}

void request_source_keyframe(WebRtcVideoSource& source, metrics::counters::Metrics& metrics) {
  // A simulator session counts its own requests.
  if (source.is_android()) metrics::counters::Metrics::add(metrics.keyframe_requests);
  source.request_keyframe();
}

void start_rtcp_reader(PeerConnection& peer, std::shared_ptr<WebRtcVideoSource> source, std::string device,
                       std::shared_ptr<metrics::counters::Metrics> metrics) {
  peer.on_keyframe_request([source, device, metrics] {
    logging::info(kTarget, "WebRTC RTCP requested keyframe for {}", device);
    request_source_keyframe(*source, *metrics);
  });
}

void WebRtcMediaStream::run() {
  auto& metrics = *state.metrics;
  auto mailbox = commands ? commands : std::make_shared<StreamMailbox>();
  // 1. Subscription, realtime switch, packetizer, gauges.
  auto receiver = source->subscribe();
  const WebRtcFrameSink sink{[mailbox](packet::SharedFramePacket frame) { mailbox->push_frame(std::move(frame)); },
                             [mailbox](std::uint64_t n) { mailbox->push_lag(n); },
                             [mailbox] { mailbox->close_source(); }};
  std::weak_ptr<StreamMailbox> weak_box = mailbox;
  auto wake = [weak_box] {
    if (auto box = weak_box.lock()) box->source_ready();
  };
  receiver->drain(sink, wake);
  registration.stop->listen([mailbox] { mailbox->stop(); });
  const bool realtime = realtime_stream_enabled();
  const bool android = source->is_android();
  const Micros realtime_duration = realtime_sample_duration();
  SampleClock clock(realtime, android, realtime_duration);
  H264Packetizer packetizer(static_cast<std::uint8_t>(payload_type), peer->ssrc());
  MetricsGuard guard(state.metrics);
  bool awaiting_sync = false;
  std::optional<Clock::time_point> disconnected_since;
  RtpWriter writer = [peer = peer](std::span<const std::uint8_t> bytes) { return peer->write_rtp(bytes); };

  auto on_timeout = [&] {
    metrics::counters::Metrics::add(metrics.frames_dropped_server);
    if (realtime) {
      if (!android) source->request_display_refresh();
      awaiting_sync = false;
    } else {
      awaiting_sync = true;
      request_source_keyframe(*source, metrics);
    }
  };
  auto write = [&](const packet::FramePacket& frame) {
    logging::trace(kTarget, "WebRTC frame for {}: sequence={} keyframe={} bytes={}", device, frame.sequence,
                   frame.keyframe, frame.data.size());
    return write_frame_sample_with_timeout(clock.next(frame.timestamp_us), writer, packetizer, frame, realtime,
                                           realtime_duration);
  };

  // The transport is not up right after the answer: the first frame waits for "connected".
  bool started = false;
  bool ended_early = false;
  bool ending = false;
  auto tick_at = Clock::now();
  const auto created_at = Clock::now();
  auto start_stream = [&] {
    started = true;
    logging::info(kTarget, "WebRTC peer connected for {} after {} ms", device,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_at).count());
    peer->transport_ready();
    // 2. The decoder-sync key frame the offer found.
    auto written = write(*first_frame);
    if (!written.ok()) {
      logging::warn(kTarget, "WebRTC initial keyframe write failed for {}: {}", device, written.error().message());
      ended_early = ending = true;
      return;
    }
    if (*written == FrameWrite::Written) {
      metrics::counters::Metrics::add(metrics.frames_sent);
      // Frames made between the offer's key frame and the connection did not all reach us,
      // and the viewer may have missed what was sent while its keys were being agreed.
      if (android) metrics::counters::Metrics::add(metrics.keyframe_requests);
      source->request_keyframe_immediate();
    } else {
      on_timeout();
    }
  };
  auto check_peer = [&](Clock::time_point now) {
    auto peer_state = peer->state();
    if (peer_state == PeerState::Failed || peer_state == PeerState::Closed) {
      logging::warn(kTarget, "WebRTC media stream closing for {}: peer state {}", device, peer_state_name(peer_state));
      ending = true;
    } else if (peer_state == PeerState::Disconnected) {
      // A silent peer has been gone since its last report.
      if (!disconnected_since) disconnected_since = std::min(now, peer->silent_since().value_or(now));
      if (now - *disconnected_since >= kDisconnectedLimit) {
        logging::warn(kTarget, "WebRTC media stream closing for {}: peer state {}", device, peer_state_name(peer_state));
        ending = true;
      }
    } else {
      disconnected_since.reset();
    }
  };
  auto on_frame = [&](const packet::FramePacket& frame) {
    if (awaiting_sync && !frame.keyframe) {
      metrics::counters::Metrics::add(metrics.frames_dropped_server);
      return;
    }
    bool sync = h264_frame_is_decoder_sync(frame);
    if (!sync && frame.keyframe) {
      awaiting_sync = true;
      request_source_keyframe(*source, metrics);
      metrics::counters::Metrics::add(metrics.frames_dropped_server);
      return;
    }
    if (sync) awaiting_sync = false;
    auto written = write(frame);
    if (!written.ok()) {
      logging::warn(kTarget, "WebRTC frame write failed for {}: {}", device, written.error().message());
      ending = true;
    } else if (*written == FrameWrite::Written) {
      metrics::counters::Metrics::add(metrics.frames_sent);
    } else {
      on_timeout();
    }
  };

  while (!ending) {
    auto wake_at = started ? tick_at : std::min(tick_at, Clock::now() + kConnectPoll);
    auto event = mailbox->next(wake_at, started);
    switch (event.kind) {
      case StreamMailbox::Kind::Stop:
        logging::warn(kTarget, "WebRTC media stream replaced for {}", device);
        ending = true;
        break;
      case StreamMailbox::Kind::Tick: {
        auto now = Clock::now();
        if (!started && peer->state() == PeerState::Connected) start_stream();
        if (!ending && now >= tick_at) {
          tick_at = now + kCheckInterval;
          check_peer(now);
        }
        break;
      }
      case StreamMailbox::Kind::Command:
        if (event.command.force_keyframe || event.command.snapshot) {
          awaiting_sync = true;
          request_source_keyframe(*source, metrics);
        } else if (!android) {
          source->request_display_refresh();
        }
        break;
      case StreamMailbox::Kind::Lagged:
        metrics::counters::Metrics::add(metrics.frames_dropped_server, event.lagged);
        awaiting_sync = true;
        request_source_keyframe(*source, metrics);
        break;
      case StreamMailbox::Kind::SourceClosed:
        logging::warn(kTarget, "WebRTC media stream closing for {}: frame channel closed", device);
        ending = true;
        break;
      case StreamMailbox::Kind::Frame:
        on_frame(*event.frame);
        break;
      case StreamMailbox::Kind::Drain:
        receiver->drain(sink, wake);
        break;
    }
  }

  // 5.-7. End: the log line, the registry token, the foreground entry, then the connection. A
  // failed first write runs the same steps, so no dead token or foreground entry stays behind.
  if (!ended_early) logging::warn(kTarget, "WebRTC media stream ended for {}", device);
  clear_webrtc_media_stream(device, registration.stop);
  // The entry of a client whose newer stream replaced this one belongs to that stream.
  if (auto client = trimmed_client(client_id); client && !webrtc_media_streams().has_client(device, *client)) {
    auto change = state.stream_clients.remove(device, *client);
    if (change.changed && !android) source->set_client_foreground(change.any);
  }
  peer->close();
  mailbox->close_receiver();
  registration.stop->listen({});
  receiver.reset();
}

void spawn_webrtc_media_stream(WebRtcMediaStream stream) {
  std::thread([stream = std::move(stream)]() mutable {
    stream.run();
  }).detach();
}

}  // namespace kelmora::transport::webrtc
