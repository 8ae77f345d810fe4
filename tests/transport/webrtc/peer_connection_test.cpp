// The peer connection against a second webrtcbin in the same process, on loopback only: the
// answer, RTP reaching the viewer, a data-channel message, a picture-loss request, the viewer
// told of the close, and teardown that leaves no thread or descriptor behind.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "support/thread_checks.hpp"
#include "transport/webrtc/internal/pipeline_stop.hpp"
#include "transport/webrtc/peer_connection.hpp"
#include "transport/webrtc/rtp_h264.hpp"
#include "transport/webrtc/webrtc_stack.hpp"
#include "support/eventually.hpp"

namespace kelmora::transport::webrtc {
namespace {

using namespace std::chrono_literals;

using kelmora::testing::eventually;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

GstStructure* wait_reply(GstPromise* promise) {
  gst_promise_wait(promise);
  return const_cast<GstStructure*>(gst_promise_get_reply(promise));
}

// The browser's side: receives H.264 on payload type 102 and opens "kelmora-control".
class Viewer {
 public:
  Viewer() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    gst_object_unref(ice);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       static_cast<Viewer*>(self)->on_pad(pad);
                     }),
                     this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);

    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,packetization-mode=(string)1,"
        "profile-level-id=(string)42e01f,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver) gst_object_unref(transceiver);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "kelmora-control", nullptr, &channel_);
    g_signal_connect(channel_, "on-close", G_CALLBACK(+[](GObject*, gpointer self) {
                       static_cast<Viewer*>(self)->told_closed_ = true;
                     }),
                     this);
  }
  ~Viewer() {
    if (channel_) g_signal_handlers_disconnect_by_data(channel_, this);
    if (dtls_) {
      g_signal_handlers_disconnect_by_data(dtls_, this);
      gst_object_unref(dtls_);
    }
    if (channel_) g_object_unref(channel_);
    if (sink_pad_) gst_object_unref(sink_pad_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  std::string offer() {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(wait_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, promise);
    wait_reply(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);
    eventually(
        [&] {
          GstWebRTCICEGatheringState state;
          g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
          return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
        },
        5s);
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

  void apply_answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    auto* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", answer, promise);
    wait_reply(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (!transceiver) return;
    GstWebRTCRTPReceiver* receiver = nullptr;
    g_object_get(transceiver, "receiver", &receiver, nullptr);
    if (receiver) {
      g_object_get(receiver, "transport", &dtls_, nullptr);
      if (dtls_)
        g_signal_connect(dtls_, "notify::state", G_CALLBACK(+[](GstWebRTCDTLSTransport* dtls, GParamSpec*, gpointer self) {
                           GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
                           g_object_get(dtls, "state", &state, nullptr);
                           if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED) static_cast<Viewer*>(self)->told_closed_ = true;
                         }),
                         this);
      gst_object_unref(receiver);
    }
    gst_object_unref(transceiver);
  }

  //! The service closed the connection under the viewer: its DTLS transport closed (the close
  //! notice) or its data channel did.
  bool told_closed() const { return told_closed_; }

  bool channel_open() const {
    GstWebRTCDataChannelState state;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  void send(const char* text) { g_signal_emit_by_name(channel_, "send-string", text); }

  //! A picture-loss request for the stream being received.
  void request_keyframe() {
    std::lock_guard lock(mutex_);
    if (sink_pad_)
      gst_pad_push_event(sink_pad_, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                        gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                          G_TYPE_BOOLEAN, TRUE, nullptr)));
  }

  std::atomic<int> rtp_packets{0};

  //! The next `count` DTLS alert datagrams that arrive are lost, as at a receive buffer that is
  //! full of video. Call once the transport exists (after `offer`).
  void lose_alerts(int count) {
    alerts_to_lose_ = count;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "nicesrc") {
        GstPad* src = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, &Viewer::lose_alert, this, nullptr);
        gst_object_unref(src);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  int alerts_lost() const { return alerts_lost_; }

 private:
  static GstPadProbeReturn lose_alert(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& self = *static_cast<Viewer*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    constexpr guint8 kAlert = 21;  // a DTLS record's content type
    guint8 first = 0;
    if (!buffer || gst_buffer_extract(buffer, 0, &first, 1) != 1 || first != kAlert) return GST_PAD_PROBE_OK;
    if (self.alerts_to_lose_.fetch_sub(1) <= 0) return GST_PAD_PROBE_OK;
    ++self.alerts_lost_;
    return GST_PAD_PROBE_DROP;
  }

  void on_pad(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_pad_add_probe(
        sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer self) {
          ++static_cast<Viewer*>(self)->rtp_packets;
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    std::lock_guard lock(mutex_);
    sink_pad_ = sink_pad;  // upstream events leave from here
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GObject* channel_ = nullptr;
  GstWebRTCDTLSTransport* dtls_ = nullptr;
  std::atomic<bool> told_closed_{false};
  std::atomic<int> alerts_to_lose_{0};
  std::atomic<int> alerts_lost_{0};
  std::mutex mutex_;
  GstPad* sink_pad_ = nullptr;
};

PeerConnectionConfig loopback_config() {
  PeerConnectionConfig config;
  config.loopback_candidates = true;
  return config;
}

// Holds what the DTLS sender of the one peer connection made while it is in place sends once
// its data input has ended (its close notice) until `hold` after that end, or until the pad
// flushes as its pipeline stops: a notice that leaves late, as on a loaded machine. The hold is on
// the sender's own pad, or past it, on the ICE sender's input (a way out that is stuck).
class LateCloseNotice {
 public:
  enum class Where { AtTheSender, PastTheSender };

  explicit LateCloseNotice(std::chrono::milliseconds hold, Where where = Where::AtTheSender)
      : state_(std::make_shared<State>()) {
    state_->hold = hold;
    state_->where = where;
    signal_ = g_signal_lookup("element-added", GST_TYPE_BIN);
    hook_ = g_signal_add_emission_hook(signal_, 0, &LateCloseNotice::on_element_added, new StatePtr(state_),
                                       [](gpointer data) { delete static_cast<StatePtr*>(data); });
  }
  ~LateCloseNotice() { stop_watching(); }
  LateCloseNotice(const LateCloseNotice&) = delete;
  LateCloseNotice& operator=(const LateCloseNotice&) = delete;

  //! Senders made from now on are left alone.
  void stop_watching() {
    if (hook_) g_signal_remove_emission_hook(signal_, hook_);
    hook_ = 0;
  }
  int senders() const { return state_->senders; }
  //! Buffers held after a sender's input ended.
  int held() const { return state_->held; }

 private:
  struct State {
    std::chrono::milliseconds hold{0};
    Where where = Where::AtTheSender;
    std::atomic<int> senders{0};
    std::atomic<int> held{0};
    std::atomic<bool> input_ended{false};
    // What is sent after the input ended leaves no earlier than this, however many records the
    // sender's thread still had queued (each held alone would add up past the stop's bound).
    std::atomic<std::chrono::steady_clock::time_point> release{};
  };
  using StatePtr = std::shared_ptr<State>;

  static void probe(GstElement* element, const char* pad_name, GstPadProbeCallback callback, const StatePtr& state) {
    GstPad* pad = gst_element_get_static_pad(element, pad_name);
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), callback,
                      new StatePtr(state), [](gpointer data) { delete static_cast<StatePtr*>(data); });
    gst_object_unref(pad);
  }

  static gboolean on_element_added(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    GstElementFactory* factory = gst_element_get_factory(element);
    auto& state = *static_cast<StatePtr*>(data);
    const std::string_view made_by = factory ? GST_OBJECT_NAME(factory) : "";
    if (made_by == "nicesink" && state->where == Where::PastTheSender) probe(element, "sink", &LateCloseNotice::hold_alerts, state);
    if (made_by != "dtlsenc") return TRUE;
    ++state->senders;
    if (state->where == Where::AtTheSender) probe(element, "src", &LateCloseNotice::hold, state);
    // Its data input is a request pad, made once the data channels' sender links to it.
    if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
      watch_input(sink, state);
      gst_object_unref(sink);
    }
    g_signal_connect_data(element, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                            if (GST_PAD_IS_SINK(pad)) watch_input(pad, *static_cast<StatePtr*>(data));
                          }),
                          new StatePtr(state), [](gpointer data, GClosure*) { delete static_cast<StatePtr*>(data); },
                          GConnectFlags(0));
    return TRUE;
  }

  static void watch_input(GstPad* sink, const StatePtr& state) {
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS) return GST_PAD_PROBE_OK;
          auto& state = **static_cast<StatePtr*>(data);
          state.release = std::chrono::steady_clock::now() + state.hold;
          state.input_ended = true;
          return GST_PAD_PROBE_OK;
        },
        new StatePtr(state), [](gpointer data) { delete static_cast<StatePtr*>(data); });
  }

  static GstPadProbeReturn hold(GstPad* pad, GstPadProbeInfo*, gpointer data) {
    auto& state = **static_cast<StatePtr*>(data);
    if (!state.input_ended) return GST_PAD_PROBE_OK;
    ++state.held;
    while (std::chrono::steady_clock::now() < state.release.load()) {
      GST_OBJECT_LOCK(pad);
      bool flushing = GST_PAD_IS_FLUSHING(pad);
      GST_OBJECT_UNLOCK(pad);
      if (flushing) break;
      std::this_thread::sleep_for(5ms);
    }
    return GST_PAD_PROBE_OK;
  }

  // Past the sender, the video's datagrams pass; alerts (a DTLS record's content type) are held.
  static GstPadProbeReturn hold_alerts(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    constexpr guint8 kAlert = 21;
    guint8 first = 0;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER) || !buffer || gst_buffer_extract(buffer, 0, &first, 1) != 1 || first != kAlert)
      return GST_PAD_PROBE_OK;
    return hold(pad, info, data);
  }

  StatePtr state_;
  guint signal_ = 0;
  gulong hook_ = 0;
};

TEST(PeerConnection, AnswersStreamsAndHearsTheViewer) {
  gst_init(nullptr, nullptr);
  Viewer viewer;
  auto offer = viewer.offer();

  auto created = PeerConnection::create(loopback_config());
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto peer = *created;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::string> labels;
  peer->on_data_channel([&](std::string_view label) -> std::optional<DataChannelMessageHandler> {
    std::lock_guard lock(mutex);
    labels.emplace_back(label);
    return [&](std::string_view label, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex);
      messages.emplace_back(label, std::string(bytes.begin(), bytes.end()));
    };
  });
  std::atomic<int> keyframe_requests{0};
  peer->on_keyframe_request([&] { ++keyframe_requests; });

  ASSERT_TRUE(peer->parse_offer(offer).ok());
  auto track = peer->add_video_track(SendCodec{102, "kelmora", "kelmora-video"});
  ASSERT_TRUE(track.ok()) << track.error().message();
  auto remote = peer->set_remote_offer();
  ASSERT_TRUE(remote.ok()) << remote.error().message();
  std::string seen_by_rewrite;
  ASSERT_TRUE(peer->create_answer([&](std::string sdp) {
                    seen_by_rewrite = sdp;
                    return sdp + "a=x-rewritten:1\r\n";
                  }).ok());
  ASSERT_TRUE(peer->set_local_answer().ok());
  EXPECT_TRUE(peer->wait_gathering_complete(3s));
  auto answer = peer->local_description();
  ASSERT_TRUE(answer);
  EXPECT_NE(seen_by_rewrite.find("a=rtpmap:102 H264/90000"), std::string::npos) << seen_by_rewrite;
  EXPECT_NE(answer->find("a=x-rewritten:1"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=sendonly"), std::string::npos);
  EXPECT_NE(answer->find("a=candidate:"), std::string::npos);
  EXPECT_NE(answer->find("m=application"), std::string::npos);
  EXPECT_NE(answer->find(std::to_string(peer->ssrc())), std::string::npos);
  EXPECT_NE(answer->find("a=msid:kelmora kelmora-video\r\n"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("a=ssrc:" + std::to_string(peer->ssrc()) + " msid:kelmora kelmora-video\r\n"), std::string::npos)
      << *answer;

  viewer.apply_answer(*answer);
  ASSERT_TRUE(eventually([&] { return peer->state() == PeerState::Connected; }, 10s))
      << peer_state_name(peer->state());
  peer->transport_ready();

  // RTP written as whole packets reaches the viewer's track.
  H264Packetizer packetizer(102, peer->ssrc());
  std::vector<std::uint8_t> frame = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
  frame.resize(3000, 0x5a);
  for (int i = 0; i < 40 && viewer.rtp_packets < 10; ++i) {
    for (auto& packet : packetizer.packetize(frame, 3000)) ASSERT_TRUE(peer->write_rtp(packet).ok());
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_GE(viewer.rtp_packets.load(), 10);

  ASSERT_TRUE(eventually([&] { return viewer.channel_open(); }, 5s));
  viewer.send("{\"type\":\"touch\"}");
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !messages.empty();
      },
      5s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(labels, std::vector<std::string>{"kelmora-control"});
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], (std::pair<std::string, std::string>{"kelmora-control", "{\"type\":\"touch\"}"}));
  }

  for (int i = 0; i < 20 && keyframe_requests == 0; ++i) {
    viewer.request_keyframe();
    for (auto& packet : packetizer.packetize(frame, 3000)) (void)peer->write_rtp(packet);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(keyframe_requests.load(), 1);

  peer->close();
  EXPECT_EQ(peer->state(), PeerState::Closed);
  EXPECT_FALSE(peer->write_rtp(frame).ok());
}

TEST(PeerConnection, RepeatedNegotiationAndCloseLeavesNothingBehind) {
  gst_init(nullptr, nullptr);
  std::string offer;
  {
    Viewer viewer;
    offer = viewer.offer();
  }
  auto cycle = [&] {
    auto created = PeerConnection::create(loopback_config());
    ASSERT_TRUE(created.ok());
    auto peer = *created;
    peer->on_data_channel([](std::string_view) { return std::nullopt; });
    ASSERT_TRUE(peer->parse_offer(offer).ok());
    ASSERT_TRUE(peer->add_video_track(SendCodec{102}).ok());
    ASSERT_TRUE(peer->set_remote_offer().ok());
    ASSERT_TRUE(peer->create_answer([](std::string sdp) { return sdp; }).ok());
    ASSERT_TRUE(peer->set_local_answer().ok());
    peer->wait_gathering_complete(1s);
    peer->close();
  };
  for (int i = 0; i < 5; ++i) cycle();  // warm-up: the stack's own threads and caches
  ASSERT_TRUE(eventually([] { return live_peer_connections() == 0; }, 5s));
  // Every pipeline torn down on the loop, and every thread it ended gone from the listing.
  ASSERT_TRUE(eventually([] { return webrtc_stack()->held() == 0; }, 5s));
  ASSERT_TRUE(testing::wait_until_no_thread_exits());
  auto threads = entries("/proc/self/task");
  auto fds = entries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) cycle();
  ASSERT_TRUE(eventually([] { return live_peer_connections() == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/task") <= threads + 2; }, 10s))
      << entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_LE(entries("/proc/self/fd"), fds + 2);

  // A closed connection refuses further negotiation instead of touching the torn-down pipeline.
  auto created = PeerConnection::create(loopback_config());
  ASSERT_TRUE(created.ok());
  (*created)->close();
  ASSERT_TRUE((*created)->parse_offer(offer).ok());
  EXPECT_FALSE((*created)->add_video_track(SendCodec{102}).ok());
  EXPECT_FALSE((*created)->set_remote_offer().ok());
  EXPECT_FALSE((*created)->local_description());
}

// The close notice leaves the DTLS sender on its own thread, here only after a while: the stop
// waits until it has left, so the viewer is told its connection closed. One that has not left
// when the pipeline stops (a stuck sender) holds the stop only for its bound. A notice lost on
// its way (one datagram, at a viewer whose receive buffer is full) is sent again.
TEST(PeerConnection, TheViewerIsToldItsConnectionClosedWhenTheCloseNoticeLeavesLate) {
  gst_init(nullptr, nullptr);
  using Where = LateCloseNotice::Where;
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    Where where;
    int lost;
    bool told;
  } cases[] = {{"the notice leaves after 400 ms", 400ms, Where::AtTheSender, 0, true},
               {"the notice waits for the pipeline's stop", 60s, Where::AtTheSender, 0, false},
               {"the notice is stuck past the sender until the pipeline's stop", 60s, Where::PastTheSender, 0, false},
               {"the first notice is lost", 0ms, Where::AtTheSender, 1, true},
               {"the first two notices are lost", 0ms, Where::AtTheSender, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Viewer viewer;
    auto offer = viewer.offer();
    viewer.lose_alerts(c.lost);
    LateCloseNotice late(c.hold, c.where);
    auto created = PeerConnection::create(loopback_config());
    ASSERT_TRUE(created.ok()) << created.error().message();
    auto peer = *created;
    peer->on_data_channel([](std::string_view) -> std::optional<DataChannelMessageHandler> {
      return [](std::string_view, std::span<const std::uint8_t>) {};
    });
    ASSERT_TRUE(peer->parse_offer(offer).ok());
    ASSERT_TRUE(peer->add_video_track(SendCodec{102}).ok());
    ASSERT_TRUE(peer->set_remote_offer().ok());
    ASSERT_TRUE(peer->create_answer([](std::string sdp) { return sdp; }).ok());
    ASSERT_TRUE(peer->set_local_answer().ok());
    peer->wait_gathering_complete(3s);
    late.stop_watching();
    ASSERT_GE(late.senders(), 1);
    auto answer = peer->local_description();
    ASSERT_TRUE(answer);
    viewer.apply_answer(*answer);
    ASSERT_TRUE(eventually([&] { return peer->state() == PeerState::Connected; }, 10s)) << peer_state_name(peer->state());
    ASSERT_TRUE(eventually([&] { return viewer.channel_open(); }, 10s));
    ASSERT_FALSE(viewer.told_closed());

    auto closing = peer->close();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "the stop waited for a notice that never left";
    EXPECT_GE(late.held(), 1) << "no close notice went through the hold";
    if (c.told) EXPECT_TRUE(eventually([&] { return viewer.told_closed(); }, 10s)) << "the viewer was not told";
    EXPECT_EQ(viewer.alerts_lost(), c.lost);
  }
}

// A pad whose task only a flush ends, made and started after its element had stopped (as the
// SCTP decoder does for a stream it hears of while it stops): the pipeline's stop ends that task,
// so its last unref, which joins every pad's task, returns.
TEST(PeerConnection, StoppingAPipelineEndsAPadTaskStartedAfterItsElementStopped) {
  webrtc_stack()->wait_initialised();
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool flushing = false;
    bool flushed = false;  // by the pad's flush, not by the test's own release
    GstPad* pad = nullptr;
    void open() {
      std::lock_guard lock(mutex);
      flushing = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* element = gst_element_factory_make("identity", nullptr);
  ASSERT_NE(element, nullptr);
  gst_bin_add(GST_BIN(pipeline), element);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_FAILURE);

  GstPad* pad = gst_pad_new("late_src", GST_PAD_SRC);
  gate->pad = pad;
  gst_pad_set_element_private(pad, gate.get());
  gst_pad_set_event_function(pad, [](GstPad* pad, GstObject*, GstEvent* event) -> gboolean {
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) {
      auto* gate = static_cast<Gate*>(gst_pad_get_element_private(pad));
      gate->flushed = true;
      gate->open();
    }
    gst_event_unref(event);
    return TRUE;
  });
  gst_pad_set_active(pad, TRUE);
  gst_element_add_pad(element, pad);
  ASSERT_TRUE(gst_pad_start_task(
      pad,
      [](gpointer data) {
        auto* gate = static_cast<Gate*>(data);
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->flushing; });
        // Flushed, the task pauses as a queue's does; released by the test, it returns to the
        // join that waits for it.
        if (gate->flushed) {
          lock.unlock();
          gst_pad_pause_task(gate->pad);
        }
      },
      gate.get(), nullptr));

  auto stopped = std::async(std::launch::async, [pipeline] {
    internal::stop_pipeline(pipeline);
    gst_object_unref(pipeline);
  });
  bool returned = stopped.wait_for(10s) == std::future_status::ready;
  // A stop that left the task running is freed here, so the test ends either way.
  gate->open();
  stopped.wait();
  EXPECT_TRUE(returned) << "the pipeline's last unref waited for a pad task nothing ended";
}

// The stop's bound: an idle loop ends even when the stop has no time left for it, and a
// teardown that never returns is left behind (it keeps the stack alive) instead of holding the stop.
TEST(WebRtcStack, StopEndsAnIdleLoopWithNoTimeLeftAndLeavesAStuckTeardownBehind) {
  auto idle = WebRtcStack::start();
  idle->wait_initialised();
  EXPECT_TRUE(idle->stop(0ms)) << "an idle loop was reported as still running";

  auto stuck = WebRtcStack::start();
  stuck->wait_initialised();
  std::promise<void> release;
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  stuck->hold();
  stuck->tear_down([held = release.get_future().share(), finished] {
    held.wait();
    finished->set_value();
  });
  EXPECT_FALSE(stuck->stop(50ms));
  EXPECT_EQ(stuck->held(), 1u);
  stuck.reset();
  release.set_value();
  done.wait();
}

// A stop soon after the start finds the loop still warming up (GStreamer's plugin scan, the
// certificate): that holds no stream, so the stop leaves it behind and is still a clean one; other
// work stuck on the loop is not.
TEST(WebRtcStack, StopLeavesAWarmUpBehindButNotOtherStuckWork) {
  for (bool warm_up : {true, false}) {
    SCOPED_TRACE(warm_up ? "warm-up" : "other work");
    auto stack = WebRtcStack::start();
    stack->wait_initialised();
    std::promise<void> started, release;
    auto held = release.get_future().share();
    auto work = [&started, held] {
      started.set_value();
      held.wait();
    };
    if (warm_up) {
      stack->prepare(work);
    } else {
      stack->invoke(work);
    }
    started.get_future().wait();
    EXPECT_EQ(stack->stop(50ms), warm_up);
    EXPECT_EQ(stack->left_warming_up(), warm_up);
    EXPECT_EQ(stack->stop(0ms), warm_up) << "a second stop answers as the first";
    stack.reset();
    release.set_value();
  }
}

// A stack's last owner (the process-wide one at exit) waits for the teardowns under way, as it
// waited when they ran on its loop: none runs on inside the media stack while the process ends.
TEST(WebRtcStack, ItsLastOwnerWaitsForTheTeardownsUnderWay) {
  auto stack = WebRtcStack::start();
  stack->wait_initialised();
  std::promise<void> release;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  stack->hold();
  stack->tear_down([held = release.get_future().share(), finished] {
    held.wait();
    *finished = true;
  });
  auto dropped = std::async(std::launch::async, [stack = std::move(stack), finished]() mutable {
    stack.reset();
    return finished->load();
  });
  EXPECT_EQ(dropped.wait_for(200ms), std::future_status::timeout) << "the last owner went before the teardown ended";
  release.set_value();
  EXPECT_TRUE(dropped.get());
}

TEST(PeerConnection, RefusesAnOfferThatDoesNotParseOrLacksThePayloadType) {
  gst_init(nullptr, nullptr);
  auto created = PeerConnection::create(loopback_config());
  ASSERT_TRUE(created.ok());
  auto peer = *created;
  EXPECT_FALSE(peer->parse_offer("not sdp").ok());
  ASSERT_TRUE(peer->parse_offer("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                                "c=IN IP4 0.0.0.0\r\na=rtpmap:96 VP8/90000\r\na=mid:0\r\n")
                  .ok());
  auto refused = peer->add_video_track(SendCodec{102});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().step, PeerStep::codec);
  peer->close();
}

}  // namespace
}  // namespace kelmora::transport::webrtc
