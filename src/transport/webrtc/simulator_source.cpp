/*
 * Chooses and prepares the video source for a WebRTC offer, then connects the peer's data channels
 * to the same source. Device names with the "android:" prefix get an encoder source of their own;
 * other names use a session from the shared registry, wrapped so that the stream code sees one
 * common interface. Frames reach the stream through a receiver that empties the session's
 * subscription and then leaves a wake-up callback. The data channel setup finds out again which
 * kind of source it has by casting it.
 */
#include "transport/webrtc/simulator_source.hpp"

#include <nlohmann/json.hpp>

#include "app_state/stream_client_foreground.hpp"
#include "simulators/registry.hpp"
#include "stream_settings/quality_change.hpp"
#include "simulators/session.hpp"
#include "text/ascii.hpp"
#include "transport/webrtc/android_source.hpp"
#include "transport/webrtc/data_channel.hpp"
#include "transport/webrtc/media_stream_table.hpp"

namespace kelmora::transport::webrtc {
namespace {

using simulators::session::FrameSubscription;
using simulators::session::SimulatorSession;

// Adapts a session's frame subscription to the receiver interface; it owns the subscription.
class SessionFrameReceiver final : public WebRtcFrameReceiver {
 public:
  explicit SessionFrameReceiver(FrameSubscription subscription) : subscription_(std::move(subscription)) {}

  // Hands over everything that is waiting, then returns without blocking. A lag report does not
  // end the loop, since newer packets may follow it. The wake callback is moved away only when the
  // queue is empty, just before returning, so it is used at most once per call; after a close it
  // is not registered at all.
  void drain(const WebRtcFrameSink& sink, std::function<void()> wake) override {
    while (true) {
      auto received = subscription_.try_recv();
      switch (received.kind) {
        case FrameSubscription::Received::Kind::Packet:
          sink.frame(std::move(received.packet));
          continue;
        case FrameSubscription::Received::Kind::Lagged:
          sink.lagged(received.skipped);
          continue;
        case FrameSubscription::Received::Kind::Closed:
          sink.closed();
          return;
        case FrameSubscription::Received::Kind::Empty:
          subscription_.notify_when_ready(std::move(wake));
          return;
      }
    }
  }

 private:
  FrameSubscription subscription_;
};

// Forwards the source interface to a session it holds by value. Each subscribe call makes a new
// subscription, so receivers do not share one.
class SimulatorVideoSource final : public WebRtcVideoSource {
 public:
  explicit SimulatorVideoSource(SimulatorSession session) : session_(std::move(session)) {}

  bool is_android() const override { return false; }
  const std::string& device() const override { return session_.udid(); }
  std::unique_ptr<WebRtcFrameReceiver> subscribe() override {
    return std::make_unique<SessionFrameReceiver>(session_.subscribe());
  }
  packet::SharedFramePacket wait_for_keyframe(std::chrono::milliseconds remaining, std::stop_token stop) override {
    return session_.wait_for_keyframe(remaining, std::move(stop));
  }
  void request_keyframe() override { session_.request_keyframe(); }
  void request_keyframe_immediate() override { session_.request_keyframe_immediate(); }
  void request_display_refresh() override { session_.request_refresh_if_due(); }
  void set_client_foreground(bool foreground) override { session_.set_client_foreground(foreground); }

  // Not part of the source interface; the control channel setup reaches it after casting to this
  // class.
  const SimulatorSession& session() const { return session_; }

 private:
  SimulatorSession session_;
};

}  // namespace

std::shared_ptr<WebRtcVideoSource> session_video_source(SimulatorSession session) {
  return std::make_shared<SimulatorVideoSource>(std::move(session));
}

// Steps run in the order quality, session, start, foreground, and the first failure among them
// returns its error. A rejected quality change therefore ends the offer before a session is looked
// up or created.
error::AppResult<std::shared_ptr<WebRtcVideoSource>> simulator_video_source(const api::routes::AppState& state,
                                                                             const WebRtcMedia& media,
                                                                             const std::string& device,
                                                                             const WebRtcOfferPayload& payload) {
  if (device.size() >= 8 && device.compare(0, 8, "android:") == 0) {
    // The offer's own quality; the process-wide settings and the foreground registry are for
    // simulator sessions.
    // Its encoder thread is joined with the media streams.
    AndroidWebRtcSourceOptions options;
    // Uses the media's own stream table if it has one, otherwise the process-wide table.
    options.threads = (media.streams ? media.streams : media_stream_table())->feeders();
    auto source = start_android_webrtc_source(device, payload.stream_config, state.metrics, std::move(options));
    if (!source.ok()) return source.error();
    return std::shared_ptr<WebRtcVideoSource>(std::move(source).value());
  }
  if (payload.stream_config) {
    auto applied = api::routes::apply_stream_quality_payload(state, *payload.stream_config);
    if (!applied.ok()) return applied.error();
  }
  auto session = state.registry.get_or_create(device);
  if (!session.ok()) return session.error();
  if (auto started = session->ensure_started(); !started.ok()) {
    // Removes the session that failed to start, so that the registry does not keep it for the next
    // offer.
    state.registry.forget(device);
    return started.error();
  }
  // An offer that names its client marks that client as being in the foreground. An id that is
  // empty after trimming is ignored, and the session is told only when the record reports a
  // change.
  if (payload.client_id) {
    auto client = text::trim(*payload.client_id);
    if (!client.empty()) {
      auto change = state.stream_clients.record(session->udid(), client, true);
      if (change.changed) session->set_client_foreground(change.any);
    }
  }
  return session_video_source(std::move(session).value());
}

void register_android_data_channel(PeerConnection& peer, AndroidWebRtcSource source, const api::routes::AppState& state,
                                   const std::string& device, WebRtcStreamCommandSender commands) {
  // The callback can run after this function has returned, so it captures copies of all it needs.
  // Returning none means that no handler was attached for the label.
  peer.on_data_channel([state, source, device, commands](std::string_view label) -> std::optional<DataChannelMessageHandler> {
    std::shared_ptr<AndroidDataChannel> handler = attach_android_data_channel(label, state, device, source, commands);
    if (!handler) return std::nullopt;
    // The returned function holds the shared pointer, which keeps the channel object alive for as
    // long as messages can arrive through it.
    return [handler](std::string_view, std::span<const std::uint8_t> bytes) {
      handler->handle_message({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    };
  });
}

// The casts tell the two kinds of source apart. A source of neither kind gets no data channel
// callback, and the peer is left as it was.
void install_control_data_channels(PeerConnection& peer, const api::routes::AppState& state,
                                   std::shared_ptr<WebRtcVideoSource> source, const std::string& device,
                                   WebRtcStreamCommandSender commands) {
  if (auto android = std::dynamic_pointer_cast<AndroidWebRtcSourceInner>(source))
    return register_android_data_channel(peer, std::move(android), state, device, std::move(commands));
  auto simulator = std::dynamic_pointer_cast<SimulatorVideoSource>(source);
  if (!simulator) return;
  // Capturing the simulator source keeps its session alive for channels that open later.
  peer.on_data_channel([state, simulator, device, commands](std::string_view label) -> std::optional<DataChannelMessageHandler> {
    std::shared_ptr<ControlDataChannel> handler =
        attach_control_data_channel(label, state, device, simulator->session(), commands);
    if (!handler) return std::nullopt;
    return [handler](std::string_view, std::span<const std::uint8_t> bytes) {
      // The payload is passed on as a character view over the same bytes, without a copy here.
      handler->handle_message({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    };
  });
}

}  // namespace kelmora::transport::webrtc
