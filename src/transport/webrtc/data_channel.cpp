/*
 * Reads the messages that arrive on a peer connection's data channels and acts on them for a
 * simulator or an Android source. An attach function checks the label, starts a control queue and
 * returns a handler that holds the queue's sending end. The handler passes the bytes to one shared
 * reader, which runs a channel message at once on the calling thread and gives back a control
 * message for the queue. On the simulator side the queue works on a wrapped device, which logs
 * failed steps and still reports them to the queue.
 */
#include "transport/webrtc/data_channel.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <utility>

#include "app_state/stream_client_foreground.hpp"
#include "control/control_queue.hpp"
#include "json/parser.hpp"
#include "json/tagged.hpp"
#include "logging/logging.hpp"
#include "metrics/counters.hpp"
#include "simulators/session.hpp"
#include "text/utf8.hpp"
#include "transport/webrtc/android_control_queue.hpp"

namespace kelmora::transport::webrtc {
namespace {

constexpr std::string_view kTarget = "kelmora::transport::webrtc::data_channel";

using json::Decoder;
using json::Struct;
using json::Tag;
using json::Value;
using Message = WebRtcDataChannelMessage;

// Decoding target that holds the statistics by value; the reader then moves them to the heap,
// because the message variant keeps them by pointer.
struct ClientStatsFields {
  metrics::counters::ClientStreamStats stats;
};

const Struct<ClientStatsFields>& json_schema(Tag<ClientStatsFields>) {
  static const auto schema =
      Struct<ClientStatsFields>("variant WebRtcDataChannelMessage::ClientStats").required("stats", &ClientStatsFields::stats).allow_array();
  return schema;
}

// The numbers are the cases of the switch in `read_webrtc_data_channel_message`. That switch takes
// 2 through its `default`, so a new word needs a case of its own or it would be decoded as a
// stream quality.
const json::Enum<std::size_t>& type_words() {
  static const json::Enum<std::size_t> words("WebRtcDataChannelMessage",
                                             {{"clientStats", 0}, {"streamControl", 1}, {"streamQuality", 2}});
  return words;
}

bool is_blank(std::string_view value) { return text::trim_unicode(value).empty(); }

// The warnings of the two kinds of channel.
enum class ChannelKind { simulator, android };

void warn_invalid_bytes(ChannelKind kind, const std::string& device_id) {
  if (kind == ChannelKind::android) logging::warn(kTarget, "Invalid Android WebRTC control message bytes for {}", device_id);
  else logging::warn(kTarget, "Invalid WebRTC control message bytes for {}", device_id);
}
void warn_invalid_message(ChannelKind kind, const std::string& device_id, std::string_view error) {
  if (kind == ChannelKind::android)
    logging::warn(kTarget, "Invalid Android WebRTC control message for {}: {}", device_id, error);
  else
    logging::warn(kTarget, "Invalid WebRTC control message for {}: {}", device_id, error);
}
void warn_queue_closed(ChannelKind kind, const std::string& device_id) {
  if (kind == ChannelKind::android) logging::warn(kTarget, "Android WebRTC control queue closed for {}", device_id);
  else logging::warn(kTarget, "WebRTC control queue closed for {}", device_id);
}

// The first steps of every message: the UTF-8 check, then the channel's own message (handed to
// `own`), else a control message, which is returned for the queue.
template <class Own>
std::optional<api::routes::ControlMessage> read_channel_message(std::string_view bytes, const std::string& device_id,
                                                                ChannelKind kind, Own&& own) {
  // This comes before any parsing, so neither of the two readers below sees bytes that are not
  // UTF-8.
  if (!text::is_valid_utf8(bytes)) {
    warn_invalid_bytes(kind, device_id);
    return std::nullopt;
  }
  // The visited message is a mutable lvalue, so `own` runs before this returns. The empty result
  // then tells the caller only that nothing is left to queue; rejected input gives the same
  // result.
  if (auto message = read_webrtc_data_channel_message(bytes)) {
    std::visit(own, message->message);
    return std::nullopt;
  }
  // A message with a known `type` but a bad field also gets here, since any failure of the first
  // reader leads to this one. The error logged is then this reader's, not the one that explains
  // the bad field.
  auto control = control::read_control_message(bytes);
  if (!control) {
    warn_invalid_message(kind, device_id, control.error());
    return std::nullopt;
  }
  return std::move(*control);
}

// The simulator's device side of a data channel's queue: a failed step is a warning that names
// the data channel, where a WebSocket's queue only logs at debug level.
class WarningControlDevice final : public control::ControlDevice {
 public:
  // `inner` must not be null: each method forwards to it without a check.
  WarningControlDevice(std::string device_id, std::unique_ptr<control::ControlDevice> inner)
      : device_id_(std::move(device_id)), inner_(std::move(inner)) {}

  bool is_tvos() const override { return inner_->is_tvos(); }
  error::AppResult<void> run_message(const api::routes::ControlMessage& message) override {
    return warn_on_error(inner_->run_message(message));
  }
  error::AppResult<void> send_tvos_key(std::uint16_t usage) override { return warn_on_error(inner_->send_tvos_key(usage)); }
  error::AppResult<void> toggle_appearance() override { return warn_on_error(inner_->toggle_appearance()); }
  error::AppResult<std::shared_ptr<control::ControlInput>> open_input() override {
    auto input = inner_->open_input();
    if (!input) {
      // A failed open has no input to wrap, so it is logged here and the error goes on to the
      // queue unchanged.
      warn(input.error());
      return input;
    }
    // The wrapped input copies the device id and shares the inner input. It keeps no pointer to
    // this object, so its warnings do not depend on how long this object lives.
    return std::shared_ptr<control::ControlInput>(std::make_shared<WarningInput>(this, std::move(*input)));
  }

 private:
  class WarningInput final : public control::ControlInput {
   public:
    WarningInput(WarningControlDevice* device, std::shared_ptr<control::ControlInput> inner)
        : device_id_(device->device_id_), inner_(std::move(inner)) {}
    error::AppResult<void> run_multitouch(const api::routes::ControlMessage& message) override {
      auto result = inner_->run_multitouch(message);
      if (!result) logging::warn(kTarget, "WebRTC control message failed for {}: {}", device_id_, result.error().message());
      return result;
    }

   private:
    std::string device_id_;
    std::shared_ptr<control::ControlInput> inner_;
  };

  void warn(const error::AppError& error) const {
    logging::warn(kTarget, "WebRTC control message failed for {}: {}", device_id_, error.message());
  }
  // Hands the result back as it came, so the warning is an addition and the queue still sees the
  // failure.
  error::AppResult<void> warn_on_error(error::AppResult<void> result) const {
    if (!result) warn(result.error());
    return result;
  }

  std::string device_id_;
  std::unique_ptr<control::ControlDevice> inner_;
};

}  // namespace

const json::Struct<WebRtcDataChannelMessage::StreamControl>& json_schema(json::Tag<WebRtcDataChannelMessage::StreamControl>) {
  // The order of these calls is part of the wire format, because the array form is read by
  // position: ["streamControl", "c1", true, false, false] sets the client id to "c1", forces a key
  // frame and clears the other two. Moving a line would change what such arrays mean.
  static const auto schema = json::Struct<WebRtcDataChannelMessage::StreamControl>("variant WebRtcDataChannelMessage::StreamControl")
                                 .optional("clientId", &WebRtcDataChannelMessage::StreamControl::client_id)
                                 .optional("forceKeyframe", &WebRtcDataChannelMessage::StreamControl::force_keyframe)
                                 .optional("foreground", &WebRtcDataChannelMessage::StreamControl::foreground)
                                 .optional("snapshot", &WebRtcDataChannelMessage::StreamControl::snapshot)
                                 .allow_array();
  return schema;
}

const json::Struct<WebRtcDataChannelMessage::StreamQuality>& json_schema(json::Tag<WebRtcDataChannelMessage::StreamQuality>) {
  static const auto schema = json::Struct<WebRtcDataChannelMessage::StreamQuality>("variant WebRtcDataChannelMessage::StreamQuality")
                                 .required("config", &WebRtcDataChannelMessage::StreamQuality::config)
                                 .allow_array();
  return schema;
}

bool is_accepted_data_channel_label(std::string_view label) {
  return label == kControlDataChannelLabel || label == kTelemetryDataChannelLabel;
}

// Works in stages: parse the JSON, split off the `type` word, look the word up, then decode the
// remaining fields into the matching variant. The first stage that fails ends the read with its
// text as the error.
error::Result<WebRtcDataChannelMessage, std::string> read_webrtc_data_channel_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error().message;
  const Value& root = *parsed;

  // Why a text is not one of these is never shown (it is then read as a control message), so
  // no refusal carries a position.
  Decoder d;
  d.omit_positions();
  json::TaggedValue tagged;
  if (!json::split_tagged(root, "type", "WebRtcDataChannelMessage", tagged, d)) return d.take_error().message;
  std::size_t index = 0;
  if (!type_words().decode(*tagged.tag, index, d)) return d.take_error().message;

  switch (index) {
    case 0: {
      ClientStatsFields fields;
      if (!d.decode(tagged.rest, fields)) return d.take_error().message;
      // The statistics are moved out of the local `fields`, so the message owns them and `fields`
      // is not used again.
      return Message{Message::ClientStats{std::make_unique<metrics::counters::ClientStreamStats>(std::move(fields.stats))}};
    }
    case 1: {
      Message::StreamControl control;
      if (!d.decode(tagged.rest, control)) return d.take_error().message;
      return Message{std::move(control)};
    }
    default: {
      Message::StreamQuality quality;
      if (!d.decode(tagged.rest, quality)) return d.take_error().message;
      return Message{std::move(quality)};
    }
  }
}

bool webrtc_control_message_ends_touch(const api::routes::ControlMessage& message) {
  auto ends = [](const std::string& phase) { return phase == "ended" || phase == "cancelled"; };
  // The visitor is compiled for each action type, so the choice is made with `if constexpr`:
  // actions other than the three touch kinds need no `phase` member. A touch with phase "moved" or
  // "Ended" gives false, as the comparison is exact.
  return std::visit(
      [&](const auto& action) {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, api::routes::ControlMessage::Touch> ||
                      std::is_same_v<A, api::routes::ControlMessage::EdgeTouch> ||
                      std::is_same_v<A, api::routes::ControlMessage::MultiTouch>)
          return ends(action.phase);
        else
          return false;
      },
      message.action);
}

ControlDataChannel::ControlDataChannel(api::routes::AppState state, std::string device_id,
                                       simulators::session::SimulatorSession session, WebRtcStreamCommandSender commands,
                                       ControlQueueSender queue)
    : state_(std::move(state)),
      device_id_(std::move(device_id)),
      session_(std::move(session)),
      commands_(std::move(commands)),
      queue_(std::move(queue)) {}

// The channel's own messages have already acted inside the reader when it returns, so everything
// after that call concerns control messages only.
void ControlDataChannel::handle_message(std::string_view bytes) {
  auto control = read_channel_message(bytes, device_id_, ChannelKind::simulator, [&](auto& message) {
    using M = std::decay_t<decltype(message)>;
    if constexpr (std::is_same_v<M, Message::ClientStats>) on_client_stats(*message.stats);
    else if constexpr (std::is_same_v<M, Message::StreamControl>) on_stream_control(message);
    else on_stream_quality(message.config);
  });
  if (!control) return;
  // A handler built without a queue behaves as if its queue had ended: each control message is
  // warned about and dropped.
  switch (queue_ ? queue_(std::move(*control)) : control::ControlSend::closed) {
    case control::ControlSend::queued:
      // `std::exchange` passes the count to the warning and sets it back to zero, which arms the
      // next "queue full" warning.
      if (dropped_ > 0)
        logging::warn(kTarget, "WebRTC control queue for {} takes messages again; {} were dropped", device_id_,
                      std::exchange(dropped_, 0));
      return;
    case control::ControlSend::full:
      // Only the step from 0 to 1 logs. With three refusals in a row the count goes 1, 2, 3 with
      // one warning, and the next accepted message reports 3 dropped. The count is a plain integer
      // without a lock, which is one reason why calls must not overlap.
      if (dropped_++ == 0)
        logging::warn(kTarget, "WebRTC control queue full for {}: dropping control messages until it drains",
                      device_id_);
      return;
    case control::ControlSend::closed:
      warn_queue_closed(ChannelKind::simulator, device_id_);
      return;
  }
}

void ControlDataChannel::on_client_stats(const metrics::counters::ClientStreamStats& stats) {
  // Statistics need both a client id and a kind that are more than whitespace; otherwise they
  // touch neither the foreground registry nor the metrics.
  if (is_blank(stats.client_id) || is_blank(stats.kind)) return;
  api::routes::apply_stream_client_foreground_from_stats(state_, stats);
  if (state_.metrics) state_.metrics->record_client_stream_stats(stats);
}

void ControlDataChannel::on_stream_control(const WebRtcDataChannelMessage::StreamControl& control) {
  // A foreground flag counts only together with a client id, since the registry keeps one entry
  // per client. A message without a usable id still goes on to the key-frame part below.
  if (control.foreground && control.client_id) {
    auto client = text::trim_unicode(*control.client_id);
    if (!client.empty()) {
      auto change = state_.stream_clients.record(session_.udid(), client, *control.foreground);
      // The session gets `change.any` from the registry, not this client's own flag, and hears
      // nothing when the registry reports no change.
      if (change.changed) session_.set_client_foreground(change.any);
    }
  }
  const bool force_keyframe = control.force_keyframe.value_or(false);
  const bool snapshot = control.snapshot.value_or(false);
  if (force_keyframe || snapshot) session_.request_keyframe();
  // The command is sent for every stream-control message, even with both flags false. The flags
  // stay separate here although either one asks for a key frame: a message with only `snapshot`
  // true requests one and sends {false, true}.
  if (commands_) commands_(WebRtcStreamCommand{force_keyframe, snapshot});
}

void ControlDataChannel::on_stream_quality(const api::routes::StreamQualityPayload& config) {
  auto applied = api::routes::apply_stream_quality_payload(state_, config);
  if (!applied) {
    logging::warn(kTarget, "WebRTC stream quality update failed for {}: {}", device_id_, applied.error().message());
    // A refused configuration ends here, so no key frame is requested for it.
    return;
  }
  session_.request_keyframe();
}

std::unique_ptr<ControlDataChannel> attach_control_data_channel(std::string_view label, api::routes::AppState state,
                                                                std::string device_id,
                                                                simulators::session::SimulatorSession session,
                                                                WebRtcStreamCommandSender commands) {
  // The label is checked before anything is started, so a refused channel leaves no queue behind.
  if (!is_accepted_data_channel_label(label)) return nullptr;
  auto device = std::make_unique<WarningControlDevice>(device_id, control::simulator_control_device(device_id, session));
  // The pool, device id and session are used up to this point and moved into the handler only at
  // the end; moving any of them earlier would leave this call with an emptied object.
  auto sender = control::start_control_queue(state.blocking_pool, device_id, std::move(device));
  // The lambda owns the sender, which ties the sender's life to the handler's. As `std::function`
  // copies its callable, the sender type has to stay copyable.
  ControlQueueSender queue = [sender = std::move(sender)](api::routes::ControlMessage message) {
    return sender.send(std::move(message));
  };
  return std::make_unique<ControlDataChannel>(std::move(state), std::move(device_id), std::move(session), std::move(commands),
                                              std::move(queue));
}

AndroidDataChannel::AndroidDataChannel(std::shared_ptr<metrics::counters::Metrics> metrics, std::string device_id,
                                       AndroidWebRtcSource source, WebRtcStreamCommandSender commands,
                                       AndroidControlQueueSend queue)
    : metrics_(std::move(metrics)),
      device_id_(std::move(device_id)),
      source_(std::move(source)),
      commands_(std::move(commands)),
      queue_(std::move(queue)) {}

// Shares the reader with the simulator handler, but client statistics go straight to the metrics
// and are skipped when there are none.
void AndroidDataChannel::handle_message(std::string_view bytes) {
  auto control = read_channel_message(bytes, device_id_, ChannelKind::android, [&](auto& message) {
    using M = std::decay_t<decltype(message)>;
    if constexpr (std::is_same_v<M, Message::ClientStats>) {
      // The foreground registry is for simulator sessions; the statistics are kept alike.
      if (!is_blank(message.stats->client_id) && !is_blank(message.stats->kind) && metrics_)
        metrics_->record_client_stream_stats(*message.stats);
    } else if constexpr (std::is_same_v<M, Message::StreamControl>) {
      on_stream_control(message);
    } else {
      on_stream_quality(message.config);
    }
  });
  if (!control) return;
  // This queue answers only yes or no, so there is no "full" case and no count of drops; a missing
  // queue is reported like one that has ended.
  if (!queue_ || !queue_(std::move(*control))) warn_queue_closed(ChannelKind::android, device_id_);
}

void AndroidDataChannel::on_stream_control(const WebRtcDataChannelMessage::StreamControl& control) {
  const bool force_keyframe = control.force_keyframe.value_or(false);
  const bool snapshot = control.snapshot.value_or(false);
  // `source_` is used without a check, so the handler must be built with a source. The message's
  // `foreground` and `clientId` are not read on this side.
  if (force_keyframe || snapshot) source_->request_keyframe();
  if (commands_) commands_(WebRtcStreamCommand{force_keyframe, snapshot});
}

void AndroidDataChannel::on_stream_quality(const api::routes::StreamQualityPayload& config) {
  auto quality = android_h264_quality_from_payload(config);
  if (quality.ok())
    source_->update_quality(*quality);
  else
    logging::warn(kTarget, "Android WebRTC stream quality update failed for {}: {}", device_id_, quality.error().message());
  // Requested whether or not the quality was accepted or differed from the current one, because
  // `update_quality` asks for no key frame itself. It comes after the update so that the request
  // follows the new limits.
  source_->request_keyframe();
}

std::unique_ptr<AndroidDataChannel> attach_android_data_channel(std::string_view label, api::routes::AppState state,
                                                                std::string device_id, AndroidWebRtcSource source,
                                                                WebRtcStreamCommandSender commands) {
  if (!is_accepted_data_channel_label(label)) return nullptr;
  // Copied out first, because the next line moves the whole state into the queue. The device id is
  // passed there by name, not moved, since the handler still needs it.
  auto metrics = state.metrics;
  auto sender = run_android_webrtc_control_queue(std::move(state), device_id);
  AndroidControlQueueSend queue = [sender = std::move(sender)](api::routes::ControlMessage message) {
    return sender.send(std::move(message));
  };
  return std::make_unique<AndroidDataChannel>(std::move(metrics), std::move(device_id), std::move(source),
                                              std::move(commands), std::move(queue));
}

}  // namespace kelmora::transport::webrtc
