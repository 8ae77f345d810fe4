#include "transport/webrtc/peer_connection.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "logging/webrtc_targets.hpp"
#include "transport/webrtc/gst_support.hpp"
#include "transport/webrtc/internal/pipeline_stop.hpp"
#include "transport/webrtc/sdp_candidates.hpp"
#include "transport/webrtc/webrtc_stack.hpp"

namespace kelmora::transport::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
using gst::CapsPtr;
using gst::connect_signal;
using gst::DescriptionPtr;
using gst::GObjectPtr;
using gst::GstPtr;
using gst::GText;
using gst::PromiseWait;
using gst::SdpPtr;
using gst::TypeClassPtr;
std::atomic<std::size_t> g_live{0};

std::uint32_t random_ssrc() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uint32_t value;
  do value = engine();
  while (value == 0);
  return value;
}

}  // namespace

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "unknown";
}

// What the stack's callbacks see; every signal connection holds a reference of its own.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool gathering_complete = false;
  DataChannelAcceptor acceptor;
  std::function<void()> keyframe_request;
  std::atomic<bool> closed{false};
  std::atomic<Clock::rep> last_rtcp{0};
  //! When the connection first reached "connected" (0: not yet).
  std::atomic<Clock::rep> connected_since{0};
  struct Channel {
    std::mutex mutex;
    std::string label;
    std::optional<DataChannelMessageHandler> handler;
    void deliver(std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex);
      if (handler) (*handler)(label, bytes);
    }
    void drop() {
      std::optional<DataChannelMessageHandler> gone;
      std::lock_guard lock(mutex);
      gone.swap(handler);
    }
  };
  std::vector<std::weak_ptr<Channel>> channels;
};

using SharedPtr = std::shared_ptr<Shared>;

namespace {

//! Every element of `bin`, nested ones included, with a reference each.
std::vector<GstPtr<GstElement>> all_elements(GstBin* bin) {
  std::vector<GstPtr<GstElement>> elements;
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        elements.emplace_back(GST_ELEMENT(g_value_dup_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        elements.clear();
        gst_iterator_resync(it);
        break;
      default: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return elements;
}

std::vector<GstPtr<GstPad>> pads_of(GstElement* element) {
  std::vector<GstPtr<GstPad>> pads;
  GST_OBJECT_LOCK(element);
  for (GList* at = element->pads; at; at = at->next) pads.emplace_back(GST_PAD(gst_object_ref(at->data)));
  GST_OBJECT_UNLOCK(element);
  return pads;
}

bool made_by(GstElement* element, std::string_view factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && std::string_view(GST_OBJECT_NAME(factory)) == factory_name;
}

GstPadProbeReturn drop_data(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// What left the DTLS senders since the close notices were queued.
struct Flushed {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t sent = 0;
  Clock::time_point last;
};

GstPadProbeReturn note_sent(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& flushed = **static_cast<std::shared_ptr<Flushed>*>(data);
  std::lock_guard lock(flushed.mutex);
  ++flushed.sent;
  flushed.last = Clock::now();
  flushed.cv.notify_all();
  return GST_PAD_PROBE_OK;
}

// How long the close notice to the viewer may take to leave before the pipeline stops, and the
// quiet on the DTLS sender that says it has: the notice is the last record it queues.
constexpr auto kCloseNoticeWait = std::chrono::milliseconds(150);
constexpr auto kCloseNoticeQuiet = std::chrono::milliseconds(10);

//! Test switch: a teardown that never returns, as one stuck inside the media stack does.
bool teardown_held_for_tests() {
  static const bool held = [] {
    auto value = env::get("KELMORA_WEBRTC_TEST_HOLD_TEARDOWN");
    return value && *value == "1";
  }();
  return held;
}

}  // namespace

namespace internal {

//! Stops a peer connection's pipeline for good, from a thread that is none of its own:
//! - the viewer is told first: the DTLS layer sends its close notice (the data-channel sender
//!   ends), so the browser's transport and channels close instead of waiting on a silent peer;
//! - nothing more enters the SCTP decoder, which makes a pad and starts its task for every new
//!   stream it hears of, also while it is being stopped (a task nothing would end);
//! - then the NULL state, and any pad task still running is flushed and stopped, so that the
//!   last unref (which joins each pad's task) cannot wait for ever.
void stop_pipeline(GstElement* pipeline) {
  auto elements = all_elements(GST_BIN(pipeline));
  auto flushed = std::make_shared<Flushed>();
  std::vector<std::pair<GstPtr<GstPad>, gulong>> notices;
  for (auto& element : elements) {
    if (made_by(element.get(), "sctpdec")) {
      for (auto& pad : pads_of(element.get()))
        if (GST_PAD_IS_SINK(pad.get()))
          gst_pad_add_probe(pad.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), drop_data,
                            nullptr, nullptr);
    } else if (made_by(element.get(), "dtlsenc")) {
      GstPtr<GstPad> sink(gst_element_get_static_pad(element.get(), "sink"));
      GstPtr<GstPad> src(gst_element_get_static_pad(element.get(), "src"));
      if (!sink || !src || !gst_pad_is_linked(src.get())) continue;
      gulong probe = gst_pad_add_probe(
          src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), note_sent,
          new std::shared_ptr<Flushed>(flushed), [](gpointer data) { delete static_cast<std::shared_ptr<Flushed>*>(data); });
      if (gst_pad_send_event(sink.get(), gst_event_new_eos())) notices.emplace_back(std::move(src), probe);
    }
  }
  if (!notices.empty()) {
    // Its EOS queued the notice behind what was waiting: it has left once something was sent
    // and the sender has gone quiet.
    auto deadline = Clock::now() + kCloseNoticeWait;
    std::unique_lock lock(flushed->mutex);
    flushed->sent = 0;
    while (Clock::now() < deadline) {
      if (flushed->sent > 0 && Clock::now() - flushed->last >= kCloseNoticeQuiet) break;
      flushed->cv.wait_for(lock, kCloseNoticeQuiet / 2);
    }
  }
  for (auto& [pad, probe] : notices) gst_pad_remove_probe(pad.get(), probe);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  std::size_t stopped = 0;
  for (auto& element : all_elements(GST_BIN(pipeline))) {
    for (auto& pad : pads_of(element.get())) {
      GstTask* task = nullptr;
      GST_OBJECT_LOCK(pad.get());
      if (GST_PAD_TASK(pad.get())) task = GST_TASK(gst_object_ref(GST_PAD_TASK(pad.get())));
      GST_OBJECT_UNLOCK(pad.get());
      if (!task) continue;
      GstPtr<GstTask> held(task);
      if (gst_task_get_state(task) == GST_TASK_STOPPED) continue;
      ++stopped;
      gst_pad_send_event(pad.get(), gst_event_new_flush_start());
      gst_pad_stop_task(pad.get());
      gst_pad_set_active(pad.get(), FALSE);
    }
  }
  if (stopped > 0)
    logging::debug(logging::webrtc_targets::webrtc, "WebRTC teardown stopped {} pad task(s) left running", stopped);
  if (teardown_held_for_tests()) {
    std::mutex never;
    std::condition_variable wait;
    std::unique_lock lock(never);
    wait.wait(lock, [] { return false; });
  }
}

}  // namespace internal

struct PeerConnection::Impl {
  std::shared_ptr<WebRtcStack> stack;
  GstPtr<GstElement> pipeline;
  GstElement* source = nullptr;  // owned by the pipeline
  GstElement* webrtc = nullptr;  // owned by the pipeline
  SharedPtr shared = std::make_shared<Shared>();
  SdpPtr offer;
  DescriptionPtr answer;
  std::uint32_t ssrc = random_ssrc();
  std::chrono::milliseconds rtcp_silence{2500};
  Clock::time_point created = Clock::now();
  std::chrono::milliseconds connect_limit{30000};
  std::optional<PeerStep> fail_step;
  //! The video sender's media stream and track ids, for the answer.
  std::string stream_id, track_id;
  std::atomic<bool> closed{false};
  std::shared_ptr<std::promise<void>> torn_down = std::make_shared<std::promise<void>>();
  PeerClosing closing = torn_down->get_future().share();

  ~Impl() { teardown(); }

  //! The last sign of life while connected: the newer of the last RTCP report and the moment
  //! the connection was made; none before it was made.
  std::optional<Clock::time_point> heard() const {
    auto since = shared->connected_since.load();
    if (since == 0) return std::nullopt;
    auto last = Clock::time_point(Clock::duration(shared->last_rtcp.load()));
    return std::max(last, Clock::time_point(Clock::duration(since)));
  }

  void teardown() {
    if (closed.exchange(true)) return;
    shared->closed = true;
    std::vector<std::shared_ptr<Shared::Channel>> channels;
    DataChannelAcceptor acceptor;
    std::function<void()> keyframe;
    {
      std::lock_guard lock(shared->mutex);
      for (auto& weak : shared->channels)
        if (auto channel = weak.lock()) channels.push_back(channel);
      shared->channels.clear();
      acceptor.swap(shared->acceptor);
      keyframe.swap(shared->keyframe_request);
      shared->cv.notify_all();
    }
    for (auto& channel : channels) channel->drop();
    if (!pipeline) {
      torn_down->set_value();
      return;
    }
    // The pipeline stops on a thread of its own, never on the streaming thread that may be
    // calling nor on the stack's loop; the completion is set once it has.
    GstElement* owned = pipeline.release();
    stack->tear_down([owned, done = torn_down] {
      GstPtr<GstElement> pipeline(owned);
      internal::stop_pipeline(pipeline.get());
      pipeline.reset();
      --g_live;
      done->set_value();
    });
  }
};

namespace {

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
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
  shared->connected_since.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
}

void on_channel_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto& channel = *static_cast<std::shared_ptr<Shared::Channel>*>(data);
  if (!text) return;
  channel->deliver({reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)});
}

void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto& channel = *static_cast<std::shared_ptr<Shared::Channel>*>(data);
  gsize size = 0;
  const auto* raw = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  channel->deliver({raw, raw ? size : 0});
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) { (*static_cast<std::shared_ptr<Shared::Channel>*>(data))->drop(); }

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
  if (!acceptor) return;
  auto handler = acceptor(name);
  if (!handler) return;
  auto channel = std::make_shared<Shared::Channel>();
  channel->label = name;
  channel->handler = std::move(*handler);
  {
    std::lock_guard lock(shared->mutex);
    shared->channels.push_back(channel);
  }
  connect_signal(channel_object, "on-message-string", G_CALLBACK(on_channel_string), channel);
  connect_signal(channel_object, "on-message-data", G_CALLBACK(on_channel_data), channel);
  connect_signal(channel_object, "on-close", G_CALLBACK(on_channel_close), channel);
}

// One call per received RTCP compound packet (decrypted).
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto& shared = *static_cast<SharedPtr*>(data);
  shared->last_rtcp = Clock::now().time_since_epoch().count();
  if (shared->closed) return;
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  bool request = false;
  GstRTCPPacket packet;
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

// Keep about one second of packets for retransmission.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "rtprtxsend")
    g_object_set(element, "max-size-time", 1000u, "max-size-packets", 0u, nullptr);
}

GstSDPMedia* video_media(GstSDPMessage* message) {
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
    if (media && std::string_view(gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "") == "video")
      return media;
  }
  return nullptr;
}

// The video section names the sender's media stream and track: one "a=msid:" line and the
// same pair on its "a=ssrc:… msid:" line (the element names the track after its transceiver).
std::string with_track_ids(std::string_view sdp, std::string_view stream, std::string_view track) {
  if (stream.empty() || track.empty()) return std::string(sdp);
  const std::string ids = std::string(stream) + " " + std::string(track);
  std::string out;
  bool video = false;
  std::size_t start = 0;
  while (start < sdp.size()) {
    auto end = sdp.find('\n', start);
    auto line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? sdp.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) video = line.starts_with("m=video ");
    if (video && line.starts_with("a=msid:")) continue;
    if (video && line.starts_with("a=ssrc:")) {
      auto at = line.find(" msid:");
      if (at != std::string_view::npos) {
        out.append(line.substr(0, at)).append(" msid:").append(ids).append("\r\n");
        continue;
      }
    }
    out.append(line).append("\r\n");
    if (video && line.starts_with("a=mid:")) out.append("a=msid:").append(ids).append("\r\n");
  }
  return out;
}

constexpr std::string_view kDiagnostics = "kelmora::webrtc";

constexpr std::chrono::milliseconds kSenderCapsWait{5000};

// Waits until `pad` has received caps, at most `limit`.
bool wait_for_current_caps(GstPad* pad, std::chrono::milliseconds limit) {
  struct Arrival {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
  };
  auto arrival = std::make_shared<Arrival>();
  auto* held = new std::shared_ptr<Arrival>(arrival);
  const gulong probe = gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        auto& arrival = **static_cast<std::shared_ptr<Arrival>*>(data);
        std::lock_guard lock(arrival.mutex);
        arrival.arrived = true;
        arrival.changed.notify_all();
        return GST_PAD_PROBE_OK;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Arrival>*>(data); });
  bool arrived = gst_pad_has_current_caps(pad);
  if (!arrived) {
    std::unique_lock lock(arrival->mutex);
    arrived = arrival->changed.wait_for(lock, limit, [&] { return arrival->arrived; });
  }
  if (probe != 0) gst_pad_remove_probe(pad, probe);
  return arrived || gst_pad_has_current_caps(pad);
}

struct DiagnosticLabel {
  std::string label;
};
using LabelPtr = std::shared_ptr<DiagnosticLabel>;

const char* enum_nick(GType type, int value) {
  TypeClassPtr<GEnumClass> klass(static_cast<GEnumClass*>(g_type_class_ref(type)));
  GEnumValue* entry = g_enum_get_value(klass.get(), value);
  return entry ? entry->value_nick : "unknown";
}

void on_local_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto& label = (*static_cast<LabelPtr*>(data))->label;
  if (candidate && logging::enabled(logging::Level::Info, kDiagnostics))
    logging::write(logging::Level::Info, kDiagnostics, local_candidate_log_line(label, candidate));
}

void on_state_notify(GstElement* webrtc, GParamSpec* spec, gpointer data) {
  auto& label = (*static_cast<LabelPtr*>(data))->label;
  if (!logging::enabled(logging::Level::Info, kDiagnostics)) return;
  std::string_view name = spec->name;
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

}  // namespace

void PeerConnection::register_diagnostics(std::string label) {
  auto held = std::make_shared<DiagnosticLabel>(DiagnosticLabel{std::move(label)});
  connect_signal(impl_->webrtc, "on-ice-candidate", G_CALLBACK(on_local_candidate), held);
  for (const char* signal : {"notify::ice-gathering-state", "notify::ice-connection-state", "notify::connection-state"})
    connect_signal(impl_->webrtc, signal, G_CALLBACK(on_state_notify), held);
}

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() = default;

error::Result<std::shared_ptr<PeerConnection>, PeerStepError> PeerConnection::create(const PeerConnectionConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->stack = config.stack ? config.stack : webrtc_stack();
  impl->stack->wait_initialised();
  impl->rtcp_silence = config.rtcp_silence;
  impl->connect_limit = config.connect_limit;
  impl->fail_step = config.fail_step;
  auto refuse = [&](PeerStep step, std::string message) {
    impl->teardown();
    return PeerStepError{step, std::move(message)};
  };
  // The RTP session's own elements: retransmission for NACKs and the RTP bin around them.
  for (const char* name : {"rtpbin", "rtprtxsend"}) {
    if (GstPtr<GstElementFactory> factory(gst_element_factory_find(name)); !factory)
      return refuse(PeerStep::interceptors, std::string("the RTP element ") + name + " is not installed");
  }
  if (config.fail_step == PeerStep::interceptors) return refuse(PeerStep::interceptors, "refused by the test seam");
  GstPtr<GstElement> pipeline(gst_pipeline_new(nullptr));
  GstPtr<GstElement> source(gst_element_factory_make("appsrc", nullptr));
  GstPtr<GstElement> webrtc(gst_element_factory_make("webrtcbin", nullptr));
  if (!pipeline || !source || !webrtc)
    return refuse(PeerStep::connection, "the WebRTC elements (appsrc, webrtcbin) are not installed");
  if (config.fail_step == PeerStep::connection) return refuse(PeerStep::connection, "refused by the test seam");
  impl->source = source.get();
  impl->webrtc = webrtc.get();
  // The pipeline takes the elements' references.
  gst_bin_add_many(GST_BIN(pipeline.get()), source.release(), webrtc.release(), nullptr);
  impl->pipeline = std::move(pipeline);
  impl->stack->hold();
  ++g_live;
  g_signal_connect(impl->pipeline.get(), "deep-element-added", G_CALLBACK(on_element_added), nullptr);

  g_object_set(impl->source, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "max-bytes",
               guint64{16 << 20}, "block", FALSE, nullptr);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.stun_server) g_object_set(impl->webrtc, "stun-server", config.stun_server->c_str(), nullptr);
  for (const auto& turn : config.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) logging::info(logging::webrtc_targets::webrtc, "WebRTC TURN server refused by the ICE agent");
  }
  if (config.relay_only)
    g_object_set(impl->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  // The ICE agent: no UPnP (slow, and multicast off the machine), keep-alive checks on.
  GstWebRTCICE* ice_ref = nullptr;
  g_object_get(impl->webrtc, "ice-agent", &ice_ref, nullptr);
  if (GstPtr<GstWebRTCICE> ice(ice_ref); ice) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
      GObject* agent_ref = nullptr;
      g_object_get(ice.get(), "agent", &agent_ref, nullptr);
      if (GObjectPtr<GObject> agent(agent_ref); agent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp"))
          g_object_set(agent.get(), "upnp", FALSE, nullptr);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "keepalive-conncheck"))
          g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
      }
    }
    if (config.udp_only && g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp"))
      g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    // Once the agent has addresses of its own, it gathers on those alone.
    auto addresses = config.local_addresses;
    if (config.loopback_candidates && addresses.empty()) addresses.push_back("127.0.0.1");
    for (const auto& address : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
      if (!added) return refuse(PeerStep::connection, "the ICE agent refused the local address " + address);
    }
  }

  connect_signal(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), impl->shared);
  connect_signal(impl->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), impl->shared);
  connect_signal(impl->webrtc, "on-data-channel", G_CALLBACK(on_data_channel_opened), impl->shared);
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

void PeerConnection::on_data_channel(DataChannelAcceptor acceptor) {
  std::lock_guard lock(impl_->shared->mutex);
  if (!impl_->shared->closed) impl_->shared->acceptor = std::move(acceptor);
}

void PeerConnection::on_keyframe_request(std::function<void()> callback) {
  std::lock_guard lock(impl_->shared->mutex);
  if (!impl_->shared->closed) impl_->shared->keyframe_request = std::move(callback);
}

error::Result<void> PeerConnection::parse_offer(std::string_view sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  SdpPtr owned(message);
  std::string text(sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   message) != GST_SDP_OK)
    return error::Error("the SDP text does not parse");
  if (gst_sdp_message_medias_len(message) == 0) return error::Error("the offer has no media section");
  impl_->offer = std::move(owned);
  return {};
}

error::Result<void, PeerStepError> PeerConnection::add_video_track(const SendCodec& codec) {
  auto& impl = *impl_;
  auto fail = [&](PeerStep step, std::string message) { return PeerStepError{step, std::move(message)}; };
  if (!impl.offer) return fail(PeerStep::track, "no offer");
  if (impl.closed) return fail(PeerStep::track, "the peer connection is closed");
  // The sender's one format: the offer's own description of the payload type.
  GstSDPMedia* media = video_media(impl.offer.get());
  if (!media) return fail(PeerStep::codec, "the offer has no video section");
  CapsPtr caps(gst_sdp_media_get_caps_from_media(media, codec.payload_type));
  if (!caps || gst_caps_is_empty(caps.get()) || impl.fail_step == PeerStep::codec)
    return fail(PeerStep::codec, "the offer does not describe payload type " + std::to_string(codec.payload_type));
  caps.reset(gst_caps_make_writable(caps.release()));
  GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  gst_structure_set_name(structure, "application/x-rtp");
  gst_structure_set(structure, "media", G_TYPE_STRING, "video", "payload", G_TYPE_INT, codec.payload_type, nullptr);
  // The answer's sender: that format plus our SSRC.
  CapsPtr source_caps(gst_caps_copy(caps.get()));
  gst_structure_set(gst_caps_get_structure(source_caps.get(), 0), "ssrc", G_TYPE_UINT, impl.ssrc, nullptr);
  g_object_set(impl.source, "caps", source_caps.get(), nullptr);

  GstPtr<GstPad> sink(gst_element_request_pad_simple(impl.webrtc, "sink_%u"));
  GstPtr<GstPad> src(gst_element_get_static_pad(impl.source, "src"));
  if (!sink || !src || impl.fail_step == PeerStep::track || gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK)
    return fail(PeerStep::track, "the video sender could not be linked");
  if (!codec.stream_id.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid"))
    g_object_set(sink.get(), "msid", codec.stream_id.c_str(), nullptr);
  impl.stream_id = codec.stream_id;
  impl.track_id = codec.track_id;
  GstWebRTCRTPTransceiver* transceiver_ref = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver_ref, nullptr);
  GstPtr<GstWebRTCRTPTransceiver> transceiver(transceiver_ref);
  if (!transceiver) return fail(PeerStep::track, "the video sender has no transceiver");
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               caps.get(), "do-nack", TRUE, nullptr);

  if (impl.fail_step == PeerStep::track ||
      gst_element_set_state(impl.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail(PeerStep::track, "the WebRTC pipeline did not start");
  // The answer names our SSRC only once the sender's caps have reached the sink, which the
  // source's own thread pushes as the pipeline starts: a loaded machine could otherwise answer
  // before them.
  if (!wait_for_current_caps(sink.get(), kSenderCapsWait))
    logging::debug(kDiagnostics, "WebRTC sender caps did not arrive within {} ms", kSenderCapsWait.count());
  return {};
}

error::Result<void> PeerConnection::set_remote_offer() {
  auto& impl = *impl_;
  if (!impl.offer) return error::Error("no offer");
  if (impl.closed) return error::Error("the peer connection is closed");
  GstSDPMessage* copy = nullptr;
  gst_sdp_message_copy(impl.offer.get(), &copy);
  DescriptionPtr description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, copy));
  PromiseWait promise;
  g_signal_emit_by_name(impl.webrtc, "set-remote-description", description.get(), promise.get());
  auto reply = promise.wait("set-remote-description");
  if (!reply.ok()) return reply.error();
  return {};
}

error::Result<void> PeerConnection::create_answer(const std::function<std::string(std::string)>& rewrite) {
  auto& impl = *impl_;
  PromiseWait promise;
  g_signal_emit_by_name(impl.webrtc, "create-answer", nullptr, promise.get());
  auto reply = promise.wait("create-answer");
  if (!reply.ok()) return reply.error();
  GstWebRTCSessionDescription* created = nullptr;
  if (!*reply || !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &created, nullptr) || !created)
    return error::Error("no answer was created");
  DescriptionPtr owned(created);
  if (!video_media(created->sdp)) return error::Error("the answer has no video section");
  GText text(gst_sdp_message_as_text(created->sdp));
  std::string rewritten = rewrite(with_track_ids(text ? std::string(text.get()) : std::string(), impl.stream_id, impl.track_id));
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  SdpPtr parsed(message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(rewritten.data()), static_cast<guint>(rewritten.size()),
                                   message) != GST_SDP_OK)
    return error::Error("the rewritten answer does not parse");
  impl.answer.reset(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, parsed.release()));
  return {};
}

error::Result<void> PeerConnection::set_local_answer() {
  auto& impl = *impl_;
  if (!impl.answer) return error::Error("no answer");
  PromiseWait promise;
  g_signal_emit_by_name(impl.webrtc, "set-local-description", impl.answer.get(), promise.get());
  auto reply = promise.wait("set-local-description");
  if (!reply.ok()) return reply.error();
  // The RTP session exists now: its RTCP carries the browser's key-frame requests and reports.
  GstPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin"));
  if (rtpbin) {
    GObject* session_ref = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session_ref);
    if (GObjectPtr<GObject> session(session_ref); session)
      connect_signal(session.get(), "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), impl.shared);
  }
  return {};
}

bool PeerConnection::wait_gathering_complete(std::chrono::milliseconds limit, std::stop_token stop) {
  auto& shared = *impl_->shared;
  std::stop_callback wake(stop, [&shared] {
    std::lock_guard lock(shared.mutex);
    shared.cv.notify_all();
  });
  std::unique_lock lock(shared.mutex);
  shared.cv.wait_for(lock, limit,
                     [&] { return shared.gathering_complete || shared.closed || stop.stop_requested(); });
  return shared.gathering_complete;
}

std::optional<std::string> PeerConnection::local_description() const {
  if (impl_->closed) return std::nullopt;
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(impl_->webrtc, "local-description", &description, nullptr);
  if (!description) return std::nullopt;
  DescriptionPtr owned(description);
  GText text(gst_sdp_message_as_text(description->sdp));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

PeerState PeerConnection::state() const {
  auto& impl = *impl_;
  if (impl.closed) return PeerState::Closed;
  GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(impl.webrtc, "connection-state", &raw, nullptr);
  PeerState state = PeerState::New;
  switch (raw) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: state = PeerState::New; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: state = PeerState::Connecting; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: state = PeerState::Connected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: state = PeerState::Disconnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: state = PeerState::Failed; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: state = PeerState::Closed; break;
  }
  auto heard = impl.heard();
  // A viewer that never completes ICE and DTLS (it left before connecting) is given up.
  if ((state == PeerState::New || state == PeerState::Connecting) && !heard && Clock::now() - impl.created > impl.connect_limit)
    return PeerState::Failed;
  if (state != PeerState::Connected) return state;
  // The ICE agent keeps a vanished peer "connected" for long: a peer that sends no RTCP
  // report for a while counts as disconnected.
  return silent_since() ? PeerState::Disconnected : PeerState::Connected;
}

std::optional<Clock::time_point> PeerConnection::silent_since() const {
  auto heard = impl_->heard();
  if (!heard || Clock::now() - *heard <= impl_->rtcp_silence) return std::nullopt;
  return heard;
}

error::Result<void> PeerConnection::write_rtp(std::span<const std::uint8_t> packet) {
  auto& impl = *impl_;
  if (impl.closed) return error::Error("the peer connection is closed");
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
  gst_buffer_fill(buffer, 0, packet.data(), packet.size());
  auto flow = gst_app_src_push_buffer(GST_APP_SRC(impl.source), buffer);
  if (flow != GST_FLOW_OK) return error::Error(std::string("RTP write failed: ") + gst_flow_get_name(flow));
  return {};
}

error::Result<void> PeerConnection::write_rtp_packets(std::span<const std::vector<std::uint8_t>> packets) {
  auto& impl = *impl_;
  if (impl.closed) return error::Error("the peer connection is closed");
  if (packets.empty()) return {};
  // Stamped with the running time here, as the source stamps a single buffer.
  GstClockTime now = GST_CLOCK_TIME_NONE;
  if (GstClock* clock = gst_element_get_clock(impl.source)) {
    now = gst_clock_get_time(clock) - gst_element_get_base_time(impl.source);
    gst_object_unref(clock);
  }
  GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
  for (const auto& packet : packets) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
    gst_buffer_fill(buffer, 0, packet.data(), packet.size());
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = now;
    gst_buffer_list_add(list, buffer);
  }
  auto flow = gst_app_src_push_buffer_list(GST_APP_SRC(impl.source), list);
  if (flow != GST_FLOW_OK) return error::Error(std::string("RTP write failed: ") + gst_flow_get_name(flow));
  return {};
}

void PeerConnection::transport_ready() {
  if (!impl_->closed) gst_bin_recalculate_latency(GST_BIN(impl_->pipeline.get()));
}

std::uint32_t PeerConnection::ssrc() const { return impl_->ssrc; }

PeerClosing PeerConnection::close() {
  impl_->teardown();
  return impl_->closing;
}

std::size_t live_peer_connections() { return g_live.load(); }

}  // namespace kelmora::transport::webrtc
