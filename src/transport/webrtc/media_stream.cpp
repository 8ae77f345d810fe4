#include "transport/webrtc/media_stream.hpp"

#include <atomic>

#include "app_state/stream_client_foreground.hpp"
#include "logging/logging.hpp"
#include "metrics/counters.hpp"
#include "text/ascii.hpp"
#include "transport/webrtc/h264_sample.hpp"
#include "transport/webrtc/ice_settings.hpp"
#include "transport/webrtc/media_stream_table.hpp"

namespace kelmora::transport::webrtc {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "kelmora::webrtc";
constexpr auto kCheckInterval = 250ms;
constexpr auto kConnectPoll = 10ms;
constexpr auto kDisconnectedLimit = 12s;
// How long an ended stream waits for its pipeline's teardown.
constexpr auto kTeardownWait = 2s;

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
    metrics::counters::Metrics::subtract_to_zero(metrics_->active_streams);
  }
  MetricsGuard(const MetricsGuard&) = delete;
  MetricsGuard& operator=(const MetricsGuard&) = delete;

 private:
  std::shared_ptr<metrics::counters::Metrics> metrics_;
};
}  // namespace

WebRtcCommandChannel make_webrtc_command_channel() {
  auto mailbox = std::make_shared<StreamMailbox>();
  std::weak_ptr<StreamMailbox> weak = mailbox;
  return {[weak](const WebRtcStreamCommand& command) {
            auto box = weak.lock();
            return box && box->push_command(command);
          },
          mailbox};
}

void WebRtcMediaStream::run() {
  auto& metrics = *state.metrics;
  if (!commands) commands = std::make_shared<StreamMailbox>();
  auto mailbox = commands;
  // Subscription, realtime switch, packetizer, gauges.
  auto receiver = source->subscribe();
  // Frames wait for the connection, the end of the source does not.
  auto source_closed = std::make_shared<std::atomic<bool>>(false);
  const WebRtcFrameSink sink{[mailbox](packet::SharedFramePacket frame) { mailbox->push_frame(std::move(frame)); },
                             [mailbox](std::uint64_t n) { mailbox->push_lag(n); },
                             [mailbox, source_closed] {
                               source_closed->store(true);
                               mailbox->close_source();
                             }};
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
  RtpWriter writer = [peer = peer](const RtpPackets& packets) { return peer->write_rtp_packets(packets); };

  auto on_timeout = [&] {
    metrics::counters::Metrics::add(metrics.frames_dropped_server);
    if (realtime) {
      if (!android) source->request_display_refresh();
      awaiting_sync = false;
    } else {
      awaiting_sync = true;
      source->request_keyframe();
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
  bool shutting_down = false;
  auto tick_at = Clock::now();
  const auto created_at = Clock::now();
  auto start_stream = [&] {
    started = true;
    logging::info(kTarget, "WebRTC peer connected for {} after {} ms", device,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_at).count());
    peer->transport_ready();
    // The decoder-sync key frame the offer found.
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
      source->request_keyframe();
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
      case StreamMailbox::Kind::Shutdown:
        logging::info(kTarget, "WebRTC media stream closing for {}: the service is stopping", device);
        ending = shutting_down = true;
        break;
      case StreamMailbox::Kind::Tick: {
        auto now = Clock::now();
        if (!started && source_closed->load()) {
          logging::warn(kTarget, "WebRTC media stream closing for {}: frame channel closed", device);
          ending = true;
          break;
        }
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
          source->request_keyframe();
        } else if (!android) {
          source->request_display_refresh();
        }
        break;
      case StreamMailbox::Kind::Lagged:
        metrics::counters::Metrics::add(metrics.frames_dropped_server, event.lagged);
        awaiting_sync = true;
        source->request_keyframe();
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

  // The log line, then the same release as a stream that never ran, so that a failed first
  // write leaves no dead token or foreground entry behind.
  if (!ended_early) logging::warn(kTarget, "WebRTC media stream ended for {}", device);
  registration.stop->listen({});
  release(android, !shutting_down);
  receiver.reset();
}

void WebRtcMediaStream::abandon() { release(source && source->is_android(), false); }

void WebRtcMediaStream::release(bool android, bool wait_teardown) {
  clear_webrtc_media_stream(device, registration.stop);
  // The entry of a client whose newer stream replaced this one belongs to that stream.
  if (auto client = trimmed_client(client_id); client && !webrtc_media_streams().has_client(device, *client)) {
    auto change = state.stream_clients.remove(device, *client);
    // A viewer without a client id reports no foreground state but watches all the same (or is
    // about to, its offer under way): the last identified client leaving does not send its
    // encoder to the background.
    const bool watched = !change.any && webrtc_media_streams().has_anonymous(device);
    if (change.changed && !android && source && !watched) source->set_client_foreground(change.any);
  }
  auto closing = peer->close();
  if (commands) commands->close_receiver();
  if (wait_teardown && closing.valid() && closing.wait_for(kTeardownWait) != std::future_status::ready)
    logging::warn(kTarget, "WebRTC peer connection of {} not torn down after {} s", device, kTeardownWait.count());
}

void spawn_webrtc_media_stream(WebRtcMediaStream stream, std::shared_ptr<MediaStreamTable> table) {
  if (!table) table = media_stream_table();
  table->spawn(std::move(stream));
}

}  // namespace kelmora::transport::webrtc
