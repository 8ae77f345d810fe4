#include "support/webrtc_peer/webrtc_peer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>

#include <fstream>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "text/json.hpp"

namespace kelmora::testing::webrtc_peer {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};
template <class T>
using GstPtr = std::unique_ptr<T, GUnref<T>>;

struct CapsUnref {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};

// libavcodec decoding of the depayloaded access units (Annex-B, one per buffer).
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    avcodec_open2(context_, codec, nullptr);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Returns the number of frames this access unit completed; with `keep`, the last of them is
  // copied there (last_frame_path's layout).
  int decode(const std::uint8_t* data, std::size_t size, PeerReport& report, std::vector<std::uint8_t>* keep = nullptr) {
    if (av_new_packet(packet_, static_cast<int>(size)) < 0) return 0;
    std::copy(data, data + size, packet_->data);
    if (avcodec_send_packet(context_, packet_) < 0) ++report.decode_errors;
    av_packet_unref(packet_);
    int frames = 0;
    while (avcodec_receive_frame(context_, frame_) == 0) {
      ++frames;
      ++report.frames_decoded;
      if (frame_->key_frame) ++report.key_frames;
      report.width = frame_->width;
      report.height = frame_->height;
      if (keep && frame_->format == AV_PIX_FMT_YUV420P) copy_planes(*keep);
      av_frame_unref(frame_);
    }
    return frames;
  }

 private:
  void copy_planes(std::vector<std::uint8_t>& out) const {
    const auto w = static_cast<std::uint32_t>(frame_->width), h = static_cast<std::uint32_t>(frame_->height);
    out.clear();
    for (std::uint32_t v : {w, h})
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    for (int plane = 0; plane < 3; ++plane) {
      const std::uint32_t pw = plane ? (w + 1) / 2 : w, ph = plane ? (h + 1) / 2 : h;
      for (std::uint32_t y = 0; y < ph; ++y) {
        const std::uint8_t* row = frame_->data[plane] + std::size_t{y} * frame_->linesize[plane];
        out.insert(out.end(), row, row + pw);
      }
    }
  }

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::string error;
};

// The text with every `kNowMsToken` replaced by the wall clock in ms since the Unix epoch.
std::string stamped(std::string text) {
  const auto now = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (auto at = text.find(kNowMsToken); at != std::string::npos; at = text.find(kNowMsToken, at + now.size()))
    text.replace(at, kNowMsToken.size(), now);
  return text;
}

// "http://host:port" with a loopback host only: the peer never talks to another machine.
bool split_base_url(const std::string& url, std::string& host, std::string& port) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  auto rest = url.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

HttpAnswer post_json(const PeerOptions& options, const std::string& target, const std::string& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  HttpAnswer answer;
  std::string host, port;
  if (!split_base_url(options.base_url, host, port)) {
    answer.error = "base URL must be http:// on a loopback host";
    return answer;
  }
  try {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(resolver.resolve(host, port));
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, host + ":" + port);
    request.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : options.headers) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(stream, buffer, parser);
    answer.status = static_cast<int>(parser.get().result_int());
    answer.body = parser.get().body();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  } catch (const std::exception& e) {
    answer.error = std::string("HTTP request failed: ") + e.what();
  }
  return answer;
}

std::string percent_encode_path(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') out += static_cast<char>(c);
    else out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

// Whether an H.264 RTP payload (RFC 6184: single unit, STAP-A, FU-A) carries part of a key
// frame: an IDR slice or a sequence parameter set.
bool key_frame_payload(const std::uint8_t* p, std::size_t size) {
  auto key_unit = [](std::uint8_t header) { return (header & 0x1f) == 5 || (header & 0x1f) == 7; };
  if (size < 1) return false;
  switch (p[0] & 0x1f) {
    case 24:  // STAP-A: 16-bit sizes, then the units
      for (std::size_t at = 1; at + 2 < size;) {
        const std::size_t unit = (std::size_t{p[at]} << 8) | p[at + 1];
        if (key_unit(p[at + 2])) return true;
        at += 2 + unit;
      }
      return false;
    case 28:  // FU-A: the unit's type is in the second byte
      return size >= 2 && key_unit(p[1]);
    default:
      return key_unit(p[0]);
  }
}

// Whether an Annex-B access unit holds an IDR slice.
bool access_unit_has_idr(const std::uint8_t* p, std::size_t size) {
  for (std::size_t at = 0; at + 3 < size; ++at)
    if (p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1 && (p[at + 3] & 0x1f) == 5) return true;
  return false;
}

GstCaps* video_caps(VideoOffer video) {
  switch (video) {
    case VideoOffer::no_h264:
      return gst_caps_from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    case VideoOffer::h264_other_pt:
      return gst_caps_from_string(
          "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,packetization-mode=(string)1,"
          "profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1");
    case VideoOffer::h264:
    default:
      return gst_caps_from_string(
          "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,packetization-mode=(string)1,"
          "profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1");
  }
}

// One peer connection with its own GLib main context and thread. Every GStreamer signal lands
// on GStreamer's threads; shared state is guarded by `mutex` and waited for with `changed`.
class Peer {
 public:
  explicit Peer(const PeerOptions& options) : options_(options) {}
  ~Peer() { stop(); }

  bool build(std::string& error) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    loop_thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });

    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("peer"))));
    webrtc_ = gst_element_factory_make("webrtcbin", "recv");
    if (!webrtc_) {
      error = "webrtcbin is not installed";
      return false;
    }
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (options_.jitter_latency)
      g_object_set(webrtc_, "latency", static_cast<guint>(options_.jitter_latency->count()), nullptr);
    if (options_.relay_only) g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);

    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      GObject* agent = nullptr;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
      if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
      }
      // Only the addresses added here are used (with none the agent would take every
      // interface): the peer stays on loopback whatever the options say.
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      gst_object_unref(ice);
    }
    for (const auto& turn : options_.turn_servers) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &ok);
      if (!ok) {
        error = "webrtcbin refused the TURN server " + turn;
        return false;
      }
    }

    GstCaps* caps = video_caps(options_.video);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);

    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&Peer::on_pad_added), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Peer::on_gathering), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Peer::on_candidate), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&Peer::on_connection_state), this);

    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      error = "the peer pipeline did not start";
      return false;
    }
    for (const char* label : {"kelmora-control", "kelmora-telemetry"}) {
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &channel);
      if (!channel) {
        error = "webrtcbin made no data channel";
        return false;
      }
      g_signal_connect(channel, "on-open", G_CALLBACK(&Peer::on_channel_open), this);
      g_signal_connect(channel, "on-close", G_CALLBACK(&Peer::on_channel_close), this);
      std::lock_guard lock(mutex_);
      channels_.emplace_back(label, channel);
    }
    return true;
  }

  //! The offer text after the peer's own gathering (or at once without waiting for it).
  bool create_offer(std::string& sdp, std::string& error) {
    GstPromise* promise = gst_promise_new_with_change_func(&Peer::on_offer_created, this, nullptr);
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    // Relay-only, the offer needs its relayed candidate: on a loaded machine the agent may
    // report its gathering complete before the allocation has answered, or the candidate long
    // before it reports the end. The bound only keeps a hung element from hanging the caller.
    std::unique_lock lock(mutex_);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    auto gathered = [&] { return options_.relay_only ? relayed_ : gathered_; };
    auto ready = [&] { return !offer_error_.empty() || (local_set_ && (!options_.wait_for_gathering || gathered())); };
    if (!changed_.wait_until(lock, deadline, ready)) {
      error = "the peer's offer or gathering did not complete in time";
      return false;
    }
    if (!offer_error_.empty()) {
      error = offer_error_;
      return false;
    }
    lock.unlock();
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (!local) {
      error = "the peer has no local description";
      return false;
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return true;
  }

  bool apply_answer(const std::string& sdp, std::string& error) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new(&message);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), message) !=
        GST_SDP_OK) {
      gst_sdp_message_free(message);
      error = "the answer is not SDP";
      return false;
    }
    auto* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
    // Wait on this (the test's) thread: the promise is answered on webrtcbin's own thread.
    gst_promise_wait(promise);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GError* gerror = nullptr;
    if (reply && gst_structure_get(reply, "error", G_TYPE_ERROR, &gerror, nullptr) && gerror) {
      error = std::string("the peer refused the answer: ") + gerror->message;
      g_error_free(gerror);
    }
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    // The video's DTLS transport exists now: its "closed" is the service's close notice.
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (transceiver) {
      GstWebRTCRTPReceiver* receiver = nullptr;
      g_object_get(transceiver, "receiver", &receiver, nullptr);
      if (receiver) {
        GstWebRTCDTLSTransport* transport = nullptr;
        g_object_get(receiver, "transport", &transport, nullptr);
        if (transport) {
          g_signal_connect(transport, "notify::state", G_CALLBACK(&Peer::on_dtls_state), this);
          dtls_ = transport;
        }
        gst_object_unref(receiver);
      }
      gst_object_unref(transceiver);
    }
    return error.empty();
  }

  //! Receives until the time is up or enough frames decoded; sends messages and PLIs meanwhile.
  //! The last decoded picture (PeerOptions::last_frame_path's layout); empty when none was kept.
  std::vector<std::uint8_t> last_frame() {
    std::lock_guard lock(mutex_);
    return last_frame_;
  }

  void receive(PeerReport& report, Clock::time_point posted) {
    const auto end = Clock::now() + options_.receive_for;
    std::size_t next_pli = 0;
    // The RTP session sends a requested indication, and the data channel a message, on its own
    // time: stopping right after the request could drop it, so a stop waits this long after the
    // last one.
    constexpr auto kSendGrace = std::chrono::seconds(1);
    constexpr auto kSilentStart = std::chrono::milliseconds(500);
    std::optional<Clock::time_point> last_sent;
    bool messages_sent = false;
    std::unique_lock lock(mutex_);
    while (true) {
      if (!messages_sent && channels_open_ >= channels_.size() && !channels_.empty()) {
        messages_sent = true;
        lock.unlock();
        send_messages(report);
        if (!options_.messages.empty()) last_sent = Clock::now();
        lock.lock();
      }
      if (first_frame_ && next_pli < options_.pli_after.size() &&
          Clock::now() >= *first_frame_ + options_.pli_after[next_pli]) {
        ++next_pli;
        lock.unlock();
        if (send_pli()) ++report.plis_sent;
        last_sent = Clock::now();
        lock.lock();
      }
      // A stream that brought nothing for a while after the connection lost its start: ask.
      if (options_.request_keyframe_on_loss && connected_at_ && !first_sample_ && !start_asked_ &&
          Clock::now() - *connected_at_ >= kSilentStart)
        keyframe_wanted_ = true;
      if (std::exchange(keyframe_wanted_, false)) {
        start_asked_ = true;
        lock.unlock();
        send_pli();
        lock.lock();
      }
      if (options_.stop_after_frames > 0 && report_.frames_decoded >= options_.stop_after_frames &&
          next_pli >= options_.pli_after.size() && (!last_sent || Clock::now() >= *last_sent + kSendGrace) &&
          (messages_sent || options_.messages.empty()))
        break;
      if (options_.stop_when_closed && closed_at_) break;
      if (options_.stop_requested && options_.stop_requested->load()) break;
      if (Clock::now() >= end) break;
      changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    report.connected = report.connected || connected_;
    report.data_channels_open = channels_open_ >= channels_.size() && !channels_.empty();
    report.frames_decoded = report_.frames_decoded;
    report.key_frames = report_.key_frames;
    report.width = report_.width;
    report.height = report_.height;
    report.decode_errors = report_.decode_errors;
    report.key_frames_dropped = report_.key_frames_dropped;
    report.bytes_received = report_.bytes_received;
    report.last_frame_at_ms = report_.last_frame_at_ms;
    auto since_post = [&](const std::optional<Clock::time_point>& at) {
      return at ? std::chrono::duration<double, std::milli>(*at - posted).count() : -1.0;
    };
    report.first_frame_ms = since_post(first_frame_);
    report.connected_ms = since_post(connected_at_);
    report.first_access_unit_ms = since_post(first_sample_);
    report.closed_ms = since_post(closed_at_);
  }

  void stop() {
    if (pipeline_) {
      {
        // Our own stop closes the channels too: that is not the service's doing.
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      if (dtls_) {
        g_signal_handlers_disconnect_by_data(dtls_, this);
        gst_object_unref(dtls_);
        dtls_ = nullptr;
      }
      gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
      std::lock_guard lock(mutex_);
      for (auto& [label, channel] : channels_) g_object_unref(channel);
      channels_.clear();
    }
    pipeline_.reset();
    if (loop_) {
      g_main_loop_quit(loop_);
      if (loop_thread_.joinable()) loop_thread_.join();
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    if (context_) {
      g_main_context_unref(context_);
      context_ = nullptr;
    }
  }

 private:
  void send_messages(PeerReport& report) {
    for (const auto& [label, text] : options_.messages) {
      GstWebRTCDataChannel* channel = nullptr;
      {
        std::lock_guard lock(mutex_);
        for (auto& [name, c] : channels_)
          if (name == label) channel = c;
      }
      if (!channel) continue;
      g_signal_emit_by_name(channel, "send-string", stamped(text).c_str());
      ++report.messages_sent;
    }
  }

  bool send_pli() {
    GstElement* depay = nullptr;
    {
      std::lock_guard lock(mutex_);
      depay = depay_;
    }
    if (!depay) return false;
    GstPad* sink = gst_element_get_static_pad(depay, "sink");
    // Without all-headers the RTP session asks with a picture-loss indication, not a FIR.
    GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
    bool sent = gst_pad_push_event(sink, event);
    gst_object_unref(sink);
    return sent;
  }

  static void on_offer_created(GstPromise* promise, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer) {
      std::lock_guard lock(self->mutex_);
      self->offer_error_ = "webrtcbin made no offer";
      self->changed_.notify_all();
      return;
    }
    GstPromise* set = gst_promise_new_with_change_func(&Peer::on_local_set, self, nullptr);
    g_signal_emit_by_name(self->webrtc_, "set-local-description", offer, set);
    gst_webrtc_session_description_free(offer);
  }

  static void on_local_set(GstPromise* promise, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    gst_promise_unref(promise);
    std::lock_guard lock(self->mutex_);
    self->local_set_ = true;
    self->changed_.notify_all();
  }

  static void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    std::lock_guard lock(self->mutex_);
    self->gathered_ = true;
    self->changed_.notify_all();
  }

  // Emitted once the candidate is in the local description.
  static void on_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    if (!candidate || std::string_view(candidate).find(" typ relay") == std::string_view::npos) return;
    std::lock_guard lock(self->mutex_);
    self->relayed_ = true;
    self->changed_.notify_all();
  }

  static void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
    std::lock_guard lock(self->mutex_);
    if (!self->connected_) self->connected_at_ = Clock::now();
    self->connected_ = true;
    self->changed_.notify_all();
  }

  static void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    std::lock_guard lock(self->mutex_);
    ++self->channels_open_;
    self->changed_.notify_all();
  }

  void note_closed() {
    std::lock_guard lock(mutex_);
    if (stopping_ || closed_at_) return;
    closed_at_ = Clock::now();
    changed_.notify_all();
  }

  static void on_channel_close(GstWebRTCDataChannel*, gpointer data) { static_cast<Peer*>(data)->note_closed(); }

  static void on_dtls_state(GstWebRTCDTLSTransport* transport, GParamSpec*, gpointer data) {
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    g_object_get(transport, "state", &state, nullptr);
    if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) static_cast<Peer*>(data)->note_closed();
  }

  static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
    // A lost packet leaves the decoder without its reference until the next key frame, which
    // the sender makes only when asked.
    if (self->options_.request_keyframe_on_loss &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(depay), "request-keyframe"))
      g_object_set(depay, "request-keyframe", TRUE, nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(&Peer::on_sample), self);
    gst_bin_add_many(GST_BIN(self->pipeline_.get()), depay, filter, sink, nullptr);
    gst_element_link_many(depay, filter, sink, nullptr);
    gst_element_sync_state_with_parent(depay);
    gst_element_sync_state_with_parent(filter);
    gst_element_sync_state_with_parent(sink);
    if (self->options_.drop_key_frames_for.count() > 0)
      gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                        &Peer::drop_key_frame_packets, self, nullptr);
    GstPad* depay_sink = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, depay_sink);
    gst_object_unref(depay_sink);
    std::lock_guard lock(self->mutex_);
    self->depay_ = depay;
  }

  // True when the packet belongs to a key frame whose first packet came within
  // `drop_key_frames_for` of the first key frame's: every packet with that packet's RTP time
  // (but that first one with `keep_key_frame_start`).
  bool drop_packet(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
    const std::uint32_t time = gst_rtp_buffer_get_timestamp(&rtp);
    const bool key = key_frame_payload(static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                       gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(mutex_);
    if (dropping_time_ == time) return true;
    if (!key) return false;
    if (!first_key_frame_at_) first_key_frame_at_ = Clock::now();
    if (Clock::now() - *first_key_frame_at_ >= options_.drop_key_frames_for) return false;
    dropping_time_ = time;
    ++report_.key_frames_dropped;
    return !options_.keep_key_frame_start;
  }

  static GstPadProbeReturn drop_key_frame_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info); buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER))
      return self->drop_packet(buffer) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list && (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
      list = gst_buffer_list_make_writable(list);
      GST_PAD_PROBE_INFO_DATA(info) = list;
      gst_buffer_list_foreach(
          list,
          [](GstBuffer** buffer, guint, gpointer peer) -> gboolean {
            if (static_cast<Peer*>(peer)->drop_packet(*buffer)) {
              gst_buffer_unref(*buffer);
              *buffer = nullptr;
            }
            return TRUE;
          },
          self);
    }
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn on_sample(GstElement* sink, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard lock(self->mutex_);
      if (!self->first_sample_) {
        self->first_sample_ = Clock::now();
        // A stream that starts without its key frame cannot be decoded: ask for one.
        if (self->options_.request_keyframe_on_loss && !self->start_asked_ && !access_unit_has_idr(map.data, map.size))
          self->keyframe_wanted_ = true;
      }
      self->report_.bytes_received += map.size;
      auto* keep = self->options_.last_frame_path.empty() ? nullptr : &self->last_frame_;
      if (self->decoder_.decode(map.data, map.size, self->report_, keep) > 0) {
        if (!self->first_frame_) self->first_frame_ = Clock::now();
        self->report_.last_frame_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
      }
      gst_buffer_unmap(buffer, &map);
      self->changed_.notify_all();
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  const PeerOptions& options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  GstPtr<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string offer_error_;
  bool local_set_ = false;
  bool gathered_ = false;
  bool relayed_ = false;
  bool connected_ = false;
  std::optional<Clock::time_point> connected_at_, first_sample_, closed_at_;
  bool stopping_ = false;
  GstWebRTCDTLSTransport* dtls_ = nullptr;
  std::size_t channels_open_ = 0;
  std::vector<std::pair<std::string, GstWebRTCDataChannel*>> channels_;
  GstElement* depay_ = nullptr;  // owned by the pipeline
  Decoder decoder_;
  PeerReport report_;  // receive-side counters, under `mutex_`
  std::vector<std::uint8_t> last_frame_;  // under `mutex_`, kept when the options ask for it
  std::optional<Clock::time_point> first_frame_;
  bool keyframe_wanted_ = false;  // under `mutex_`: the receive loop sends the request
  bool start_asked_ = false;      // under `mutex_`: the one request for a stream's lost start is sent
  std::optional<std::uint32_t> dropping_time_;  // under `mutex_`: the RTP time of the key frame being dropped
  std::optional<Clock::time_point> first_key_frame_at_;  // under `mutex_`: when the first key frame's first packet came
};

//! The offer as a browser without usable local addresses sends it: no candidate lines.
std::string without_candidates(const std::string& sdp) {
  std::string out;
  std::size_t at = 0;
  while (at < sdp.size()) {
    auto end = sdp.find('\n', at);
    end = end == std::string::npos ? sdp.size() : end + 1;
    if (sdp.compare(at, 12, "a=candidate:") != 0) out.append(sdp, at, end - at);
    at = end;
  }
  return out;
}

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace

std::string make_offer(const PeerOptions& options) {
  init_gstreamer();
  Peer peer(options);
  std::string error, sdp;
  if (!peer.build(error) || !peer.create_offer(sdp, error)) return "";
  return sdp;
}

PeerReport run_peer(const PeerOptions& options) {
  init_gstreamer();
  PeerReport report;
  Peer peer(options);
  std::string offer;
  if (!peer.build(report.error) || !peer.create_offer(offer, report.error)) return report;
  if (options.offer_sdp) offer = *options.offer_sdp;
  else if (!options.loopback_candidates) offer = without_candidates(offer);

  nlohmann::json body = {{"sdp", offer}, {"type", "offer"}};
  if (options.client_id) body["clientId"] = *options.client_id;
  if (options.stream_config) body["streamConfig"] = *options.stream_config;
  const auto posted = Clock::now();
  auto answer = post_json(options, "/api/simulators/" + percent_encode_path(options.udid) + "/webrtc/offer", kelmora::json::dump(body));
  report.answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
  report.http_status = answer.status;
  report.http_body = answer.body;
  if (!answer.error.empty()) {
    report.error = answer.error;
    return report;
  }
  if (answer.status != 200) {
    report.error = "the service answered " + std::to_string(answer.status);
    return report;
  }
  auto parsed = kelmora::json::parse_nlohmann(answer.body, false);
  if (!parsed.is_object() || !parsed.contains("sdp") || !parsed["sdp"].is_string()) {
    report.error = "the answer body has no sdp";
    return report;
  }
  report.answer_sdp = parsed["sdp"].get<std::string>();
  if (!peer.apply_answer(report.answer_sdp, report.error)) return report;
  peer.receive(report, posted);
  if (!options.last_frame_path.empty()) {
    const auto picture = peer.last_frame();
    std::ofstream out(options.last_frame_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    if (!out && report.error.empty()) report.error = "cannot write " + options.last_frame_path;
  }
  if (report.error.empty() && options.stop_after_frames > 0 && report.frames_decoded < options.stop_after_frames)
    report.error = "decoded " + std::to_string(report.frames_decoded) + " of " + std::to_string(options.stop_after_frames) +
                   " frames";
  return report;
}

nlohmann::json report_json(const PeerReport& r) {
  return {{"httpStatus", r.http_status},     {"httpBody", r.http_body},         {"answerSdp", r.answer_sdp},
          {"error", r.error},                {"connected", r.connected},        {"dataChannelsOpen", r.data_channels_open},
          {"framesDecoded", r.frames_decoded}, {"keyFrames", r.key_frames},     {"width", r.width},
          {"height", r.height},              {"decodeErrors", r.decode_errors}, {"bytesReceived", r.bytes_received},
          {"plisSent", r.plis_sent},         {"messagesSent", r.messages_sent}, {"firstFrameMs", r.first_frame_ms},
          {"lastFrameAtMs", r.last_frame_at_ms}, {"keyFramesDropped", r.key_frames_dropped},
          {"answerMs", r.answer_ms},         {"connectedMs", r.connected_ms},   {"firstAccessUnitMs", r.first_access_unit_ms},
          {"closedMs", r.closed_ms}};
}

}  // namespace kelmora::testing::webrtc_peer
