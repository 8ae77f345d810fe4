#pragma once
// What a message on a peer connection's data channel does, for a simulator or an Android source. Only the channels
// "kelmora-control" and "kelmora-telemetry" are read, both alike. A message is either one of the
// channel's own (client statistics, stream control, stream quality), which acts at once inside
// the handler, or a control message, which goes to the channel's control queue. Nothing is ever
// sent back on a channel and nothing here ends the video stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_state/app_state.hpp"
#include "control/control_message.hpp"
#include "control/control_queue.hpp"
#include "stream_settings/quality_change.hpp"
#include "error/result.hpp"
#include "json/schema.hpp"
#include "metrics/client_stream_stats.hpp"
#include "simulators/session.hpp"
#include "transport/webrtc/android_source.hpp"
#include "transport/webrtc/stream_command.hpp"

namespace kelmora::transport::webrtc {

inline constexpr std::string_view kControlDataChannelLabel = "kelmora-control";
inline constexpr std::string_view kTelemetryDataChannelLabel = "kelmora-telemetry";

//! Exactly one of the two labels, byte for byte.
bool is_accepted_data_channel_label(std::string_view label);

//! A channel's own message: an object tagged by `type`, or an array of the `type` word and the
//! variant's fields in table order.
struct WebRtcDataChannelMessage {
  //! "clientStats": `stats` (required).
  struct ClientStats {
    std::unique_ptr<metrics::counters::ClientStreamStats> stats;
  };
  //! "streamControl": `clientId`, `forceKeyframe`, `foreground`, `snapshot` (all optional).
  struct StreamControl {
    std::optional<std::string> client_id;
    std::optional<bool> force_keyframe;
    std::optional<bool> foreground;
    std::optional<bool> snapshot;
  };
  //! "streamQuality": `config` (required).
  struct StreamQuality {
    api::routes::StreamQualityPayload config;
  };
  using Variant = std::variant<ClientStats, StreamControl, StreamQuality>;
  Variant message;
};

// The variants' field sets (objects, or arrays of the fields in table order).
const json::Struct<WebRtcDataChannelMessage::StreamControl>& json_schema(json::Tag<WebRtcDataChannelMessage::StreamControl>);
const json::Struct<WebRtcDataChannelMessage::StreamQuality>& json_schema(json::Tag<WebRtcDataChannelMessage::StreamQuality>);

//! The reader's error text when the text is not such a message (never shown to the browser).
error::Result<WebRtcDataChannelMessage, std::string> read_webrtc_data_channel_message(std::string_view text);

//! A touch, edgeTouch or multiTouch whose phase is exactly "ended" or "cancelled".
bool webrtc_control_message_ends_touch(const api::routes::ControlMessage& message);

//! The sending end of one channel's control queue: sends without waiting; refuses a message
//! while the channel has its limit of messages waiting, and every message once the queue ended.
using ControlQueueSender = std::function<control::ControlSend(api::routes::ControlMessage)>;

//! The message handler of one accepted simulator channel. Calls of one handler must not
//! overlap. It never waits for the device's input, but key-frame and foreground requests reach
//! the display's queue and a stream-quality message applies the settings (rebuilding the live
//! encoders) on the calling thread: call it from the WebRTC stack's thread or the blocking pool,
//! not from a runtime worker. Releasing it releases the queue's sender, which drops what still
//! waits and lifts a finger still down. A failed step of its queue is logged as a warning
//! "WebRTC control message failed for {}: {}". A control message that finds the queue full is
//! dropped (the channel stays open): one warning when dropping starts, one when it ends.
class ControlDataChannel {
 public:
  ControlDataChannel(api::routes::AppState state, std::string device_id, simulators::session::SimulatorSession session,
                     WebRtcStreamCommandSender commands, ControlQueueSender queue);

  //! One message's bytes, sent as text or as binary alike. Failures are logged and dropped.
  void handle_message(std::string_view bytes);

  const std::string& device_id() const { return device_id_; }

 private:
  void on_client_stats(const metrics::counters::ClientStreamStats& stats);
  void on_stream_control(const WebRtcDataChannelMessage::StreamControl& control);
  void on_stream_quality(const api::routes::StreamQualityPayload& config);

  api::routes::AppState state_;
  std::string device_id_;
  simulators::session::SimulatorSession session_;
  WebRtcStreamCommandSender commands_;
  ControlQueueSender queue_;
  //! Control messages dropped since the queue was last found full.
  std::uint64_t dropped_ = 0;
};

//! Accepts a channel the browser opened: for "kelmora-control" or "kelmora-telemetry" starts
//! the channel's control queue over the session (on the state's blocking pool) and returns the
//! handler that feeds it; none for any other label (the channel is then left alone and unread).
//! The queue ends once the handler is released and what was queued has run.
std::unique_ptr<ControlDataChannel> attach_control_data_channel(std::string_view label, api::routes::AppState state,
                                                                std::string device_id,
                                                                simulators::session::SimulatorSession session,
                                                                WebRtcStreamCommandSender commands);

//! The sending end of one Android channel's control queue (unbounded): false once the queue
//! has ended.
using AndroidControlQueueSend = std::function<bool(api::routes::ControlMessage)>;

//! The message handler of one accepted Android channel; calls must not overlap. The channel's
//! own messages act on the Android source at once (a stream-quality message takes the source's
//! quality lock, then its key-frame lock); control messages go to the channel's queue, whose
//! task runs them through the Android bridge.
class AndroidDataChannel {
 public:
  AndroidDataChannel(std::shared_ptr<metrics::counters::Metrics> metrics, std::string device_id,
                     AndroidWebRtcSource source, WebRtcStreamCommandSender commands, AndroidControlQueueSend queue);

  //! One message's bytes, sent as text or as binary alike. Failures are logged and dropped.
  void handle_message(std::string_view bytes);

  const std::string& device_id() const { return device_id_; }

 private:
  void on_stream_control(const WebRtcDataChannelMessage::StreamControl& control);
  void on_stream_quality(const api::routes::StreamQualityPayload& config);

  std::shared_ptr<metrics::counters::Metrics> metrics_;
  std::string device_id_;
  AndroidWebRtcSource source_;
  WebRtcStreamCommandSender commands_;
  AndroidControlQueueSend queue_;
};

//! Accepts a channel the browser opened on an Android peer connection: for "kelmora-control"
//! or "kelmora-telemetry" starts the channel's Android control queue and returns the handler
//! that feeds it; none for any other label. The queue ends once the handler is released and
//! what was queued has run.
std::unique_ptr<AndroidDataChannel> attach_android_data_channel(std::string_view label, api::routes::AppState state,
                                                                std::string device_id, AndroidWebRtcSource source,
                                                                WebRtcStreamCommandSender commands);

}  // namespace kelmora::transport::webrtc
