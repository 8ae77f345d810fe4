/*
 * Turns signals of the WebRTC element, its RTCP input and its data channels into state the
 * connection reads, calls to the installed callbacks, and log lines. Most handlers get a pointer
 * to a shared pointer as user data: the connection's shared state, one channel, or a label for the
 * diagnostic ones. The shared mutex guards the gathering flag, the acceptor, the channel list and
 * the keyframe callback; the closed flag and the two clock values are used without it. Installed
 * callbacks are copied under that mutex and called after its release, on the thread that emitted
 * the signal.
 */
#include "transport/webrtc/internal/peer_signals.hpp"

#include <cstring>

#include <gst/rtp/gstrtcpbuffer.h>

#include "logging/logging.hpp"
#include "transport/webrtc/gst_support.hpp"
#include "transport/webrtc/sdp_candidates.hpp"

namespace kelmora::transport::webrtc::internal {
namespace {

using gst::connect_signal;
using gst::GText;
using gst::TypeClassPtr;
using LabelPtr = std::shared_ptr<DiagnosticLabel>;

void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto& channel = *static_cast<std::shared_ptr<Shared::Channel>*>(data);
  if (!text) return;
  // The length leaves out the terminating zero, so "ok" is delivered as 2 bytes.
  channel->deliver({reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)});
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto& channel = *static_cast<std::shared_ptr<Shared::Channel>*>(data);
  gsize size = 0;
  // An empty message can arrive as null bytes or as a null data pointer; both are delivered as an
  // empty span, so the handler still hears of it.
  const auto* raw = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  channel->deliver({raw, raw ? size : 0});
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) { (*static_cast<std::shared_ptr<Shared::Channel>*>(data))->drop(); }

const char* enum_nick(GType type, int value) {
  TypeClassPtr<GEnumClass> klass(static_cast<GEnumClass*>(g_type_class_ref(type)));
  GEnumValue* entry = g_enum_get_value(klass.get(), value);
  return entry ? entry->value_nick : "unknown";
}

}  // namespace

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check of
  // the flag and its sleep.
  std::lock_guard lock(shared->mutex);
  shared->gathering_complete = true;
  shared->cv.notify_all();
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  Clock::rep none = 0;
  // Zero means "not connected yet", so the exchange succeeds on the first connection alone; a
  // later reconnect keeps the first time.
  shared->connected_since.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
}

void on_data_channel_opened(GstElement*, GObject* channel_object, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  if (shared->closed) return;
  GText label;
  {
    gchar* raw = nullptr;
    g_object_get(channel_object, "label", &raw, nullptr);
    label.reset(raw);
  }
  std::string name = label ? label.get() : "";
  DataChannelAcceptor acceptor;
  {
    std::lock_guard lock(shared->mutex);
    acceptor = shared->acceptor;
  }
  // With no acceptor installed by now the channel stays unread, as nothing looks at it again.
  if (!acceptor) return;
  auto handler = acceptor(name);
  if (!handler) return;
  auto channel = std::make_shared<Shared::Channel>();
  channel->label = name;
  channel->handler = std::move(*handler);
  {
    std::lock_guard lock(shared->mutex);
    // The channel is listed before its signals are connected, so no message reaches one the shared
    // state does not know.
    shared->channels.push_back(channel);
  }
  // The callbacks cast their data back to a shared pointer to the channel, so the type passed here
  // must match that cast exactly.
  connect_signal(channel_object, "on-message-string", G_CALLBACK(on_channel_string), channel);
  connect_signal(channel_object, "on-message-data", G_CALLBACK(on_channel_data), channel);
  connect_signal(channel_object, "on-close", G_CALLBACK(on_channel_close), channel);
}

void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  // Stamped before the packet is parsed, so any RTCP buffer counts as a sign of life, even one
  // that cannot be mapped.
  shared->last_rtcp = Clock::now().time_since_epoch().count();
  if (shared->closed) return;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  bool request = false;
  GstRTCPPacket packet;
  // Stops at the first PLI or FIR: a compound of receiver report, PLI and FIR skips the report,
  // sets the request on the PLI and calls back once.
  for (bool more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more && !request;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    if (gst_rtcp_packet_get_type(&packet) != GST_RTCP_TYPE_PSFB) continue;
    auto type = gst_rtcp_packet_fb_get_type(&packet);
    request = type == GST_RTCP_PSFB_TYPE_PLI || type == GST_RTCP_PSFB_TYPE_FIR;
  }
  gst_rtcp_buffer_unmap(&rtcp);
  if (!request) return;
  std::function<void()> callback;
  {
    std::lock_guard lock(shared->mutex);
    callback = shared->keyframe_request;
  }
  if (callback) callback();
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  // Bounds the retransmission history by time: 1000 ms of packets, with 0 lifting the packet-count
  // limit.
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtprtxsend")
    g_object_set(element, "max-size-time", 1000u, "max-size-packets", 0u, nullptr);
}

void on_local_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto& label = (*static_cast<LabelPtr*>(data))->label;
  // The level is checked first so that no line is built when it would be dropped.
  if (candidate && logging::enabled(logging::Level::Info, kDiagnostics))
    logging::write(logging::Level::Info, kDiagnostics, local_candidate_log_line(label, candidate));
}

void on_state_notify(GstElement* webrtc, GParamSpec* spec, gpointer data) {
  auto& label = (*static_cast<LabelPtr*>(data))->label;
  if (!logging::enabled(logging::Level::Info, kDiagnostics)) return;
  std::string_view name = spec->name;
  // One handler serves several enum properties, told apart by name; GObject writes an enum
  // property as an int, which fits them all.
  int value = 0;
  g_object_get(webrtc, spec->name, &value, nullptr);
  const char* nick = enum_nick(spec->value_type, value);
  if (name == "ice-gathering-state") {
    logging::info(kDiagnostics, "WebRTC ICE gathering state for {}: {}", label, nick);
    if (value == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
      logging::info(kDiagnostics, "WebRTC local candidate gathering complete for {}", label);
  } else if (name == "ice-connection-state") {
    logging::info(kDiagnostics, "WebRTC ICE connection state for {}: {}", label, nick);
  } else {
    logging::info(kDiagnostics, "WebRTC peer connection state for {}: {}", label, nick);
  }
}

}  // namespace kelmora::transport::webrtc::internal
