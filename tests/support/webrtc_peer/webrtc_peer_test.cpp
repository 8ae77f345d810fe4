// The scripted viewer against a webrtcbin sender behind a one-route HTTP server on loopback.
// The sender answers the way the service does: it picks the offered H.264 payload type,
// rewrites the created answer's fmtp and rtcp-fb lines, and answers after its own gathering.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <random>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/webrtc_peer/webrtc_peer.hpp"
#include "text/json.hpp"
#include "transport/webrtc/h264_negotiation.hpp"
#include "transport/webrtc/ice_settings.hpp"
#include "transport/webrtc/sdp_candidates.hpp"

namespace kelmora::testing::webrtc_peer {
namespace {

using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// One sending peer connection: test video through openh264 and rtph264pay into webrtcbin.
struct SenderIce {
  std::vector<std::string> turn_servers;
  bool relay_only = false;
};

class Sender {
 public:
  explicit Sender(SenderIce ice = {}) : ice_(std::move(ice)) {}

  std::atomic<int> pli_received{0};
  std::atomic<int> fir_received{0};

  ~Sender() {
    if (pipeline_) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  // The answer text, or the error as "error: …".
  std::string answer(const std::string& offer_text) {
    auto choice = transport::webrtc::choose_h264_payload_type(offer_text, "42e01f");
    if (!choice) return "error: no H.264";
    const auto pt = std::to_string(choice->payload_type);
    const std::string caps = "application/x-rtp,media=video,encoding-name=H264,payload=" + pt +
                             ",clock-rate=90000,packetization-mode=(string)1,profile-level-id=(string)42e01f";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(("videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                                  "openh264enc gop-size=300 ! h264parse config-interval=-1 ! rtph264pay pt=" + pt +
                                  " mtu=1200 config-interval=-1 aggregate-mode=zero-latency ! capssetter replace=true caps=\"" +
                                  caps + "\" ! webrtcbin name=send bundle-policy=max-bundle")
                                     .c_str(),
                                 &error);
    if (!pipeline_) {
      std::string message = error ? error->message : "no pipeline";
      if (error) g_error_free(error);
      return "error: " + message;
    }
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "send");
    gst_object_unref(webrtc_);  // the pipeline keeps it
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(ice);
    for (const auto& turn : ice_.turn_servers) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &ok);
      if (!ok) return "error: TURN server refused";
    }
    if (ice_.relay_only) g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&Sender::on_gathering), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&Sender::on_candidate), this);

    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (transceiver) {
      GstCaps* preferences = gst_caps_from_string(caps.c_str());
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", preferences, nullptr);
      gst_caps_unref(preferences);
      gst_object_unref(transceiver);
    }
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);

    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(offer_text.data()), static_cast<guint>(offer_text.size()), sdp);
    auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(offer);

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    if (auto* reply = gst_promise_get_reply(promise))
      gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer) return "error: no answer";
    gchar* created = gst_sdp_message_as_text(answer->sdp);
    auto rewritten = transport::webrtc::rewrite_h264_answer(
        created, choice->payload_type, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    g_free(created);
    gst_webrtc_session_description_free(answer);
    GstSDPMessage* local_sdp = nullptr;
    gst_sdp_message_new(&local_sdp);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(rewritten.data()), static_cast<guint>(rewritten.size()), local_sdp);
    auto* local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, local_sdp);
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", local, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(local);

    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
      if (session) {
        g_signal_connect(session, "on-feedback-rtcp", G_CALLBACK(&Sender::on_feedback), this);
        g_object_unref(session);
      }
      gst_object_unref(rtpbin);
    }

    // Relay-only, the answer needs its relayed candidate: on a loaded machine the agent may
    // report its gathering complete before the allocation has answered, or the candidate long
    // before it reports the end. The bound only keeps a hung element from hanging the test.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ice_.relay_only ? relayed_ : gathered_; }))
      return "error: gathering did not end";
    lock.unlock();
    GstWebRTCSessionDescription* final_answer = nullptr;
    g_object_get(webrtc_, "local-description", &final_answer, nullptr);
    gchar* text = gst_sdp_message_as_text(final_answer->sdp);
    std::string out = text;

    g_free(text);
    gst_webrtc_session_description_free(final_answer);
    return out;
  }

 private:
  // Every RTCP feedback packet the sender's RTP session receives: payload-specific type 1 is a
  // picture-loss indication, 4 a full intra request.
  static void on_feedback(GObject*, guint type, guint fbtype, guint, guint, GstBuffer*, gpointer data) {
    constexpr guint kPayloadSpecific = 206;
    if (type == kPayloadSpecific && fbtype == 1) ++static_cast<Sender*>(data)->pli_received;
    if (type == kPayloadSpecific && fbtype == 4) ++static_cast<Sender*>(data)->fir_received;
  }

  // Emitted once the candidate is in the local description.
  static void on_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
    auto* self = static_cast<Sender*>(data);
    if (!candidate || std::string_view(candidate).find(" typ relay") == std::string_view::npos) return;
    std::lock_guard lock(self->mutex_);
    self->relayed_ = true;
    self->changed_.notify_all();
  }

  static void on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* self = static_cast<Sender*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    std::lock_guard lock(self->mutex_);
    self->gathered_ = true;
    self->changed_.notify_all();
  }

  SenderIce ice_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gathered_ = false;
  bool relayed_ = false;
};

// Serves POST …/webrtc/offer one connection at a time; every answered offer keeps its sender.
class OfferServer {
 public:
  explicit OfferServer(SenderIce ice = {}) : ice_(std::move(ice)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~OfferServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string last_offer() {
    std::lock_guard lock(mutex_);
    return last_offer_;
  }
  std::pair<int, int> feedback_received() {
    std::lock_guard lock(mutex_);
    std::pair<int, int> total{0, 0};
    for (const auto& sender : senders_) {
      total.first += sender->pli_received;
      total.second += sender->fir_received;
    }
    return total;
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      http::response<http::string_body> response{http::status::ok, 11};
      response.set(http::field::content_type, "application/json");
      auto body = kelmora::json::parse_nlohmann(request.body(), false);
      std::string offer = body.is_object() && body["sdp"].is_string() ? body["sdp"].get<std::string>() : "";
      {
        std::lock_guard lock(mutex_);
        last_offer_ = offer;
      }
      auto sender = std::make_unique<Sender>(ice_);
      auto answer = sender->answer(offer);
      if (answer.starts_with("error: ")) {
        response.result(http::status::bad_request);
        response.body() = kelmora::json::dump(nlohmann::json{{"error", answer.substr(7)}});
      } else {
        response.body() = kelmora::json::dump(nlohmann::json{{"sdp", answer}, {"type", "answer"}, {"video", {{"width", 320}, {"height", 240}}}});
        std::lock_guard lock(mutex_);
        senders_.push_back(std::move(sender));
      }
      response.prepare_payload();
      http::write(socket, response, ec);
    }
  }

  SenderIce ice_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string last_offer_;
  std::vector<std::unique_ptr<Sender>> senders_;
};

PeerOptions options_for(const OfferServer& server) {
  PeerOptions options;
  options.base_url = server.base_url();
  options.udid = "SELF-TEST";
  options.receive_for = std::chrono::seconds(10);
  options.stop_after_frames = 30;
  return options;
}

TEST(WebRtcPeer, ReceivesAndDecodesFromAWebRtcBinSender) {
  struct Case {
    const char* name;
    VideoOffer video;
    bool candidates;
    unsigned payload_type;
  } cases[] = {{"H.264 on 96 with host candidates", VideoOffer::h264, true, 96},
               {"H.264 alone on 102, no candidates in the offer", VideoOffer::h264_other_pt, false, 102}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferServer server;
    auto options = options_for(server);
    options.video = c.video;
    options.loopback_candidates = c.candidates;
    options.pli_after = {std::chrono::milliseconds(100)};
    options.messages = {{"kelmora-control", R"({"type":"home"})"}};
    auto report = run_peer(options);
    EXPECT_EQ(report.error, "") << kelmora::json::dump(report_json(report), kelmora::json::InvalidUtf8::fail, 2);
    EXPECT_EQ(report.http_status, 200);
    EXPECT_TRUE(report.connected);
    EXPECT_TRUE(report.data_channels_open);
    EXPECT_GE(report.frames_decoded, 30);
    EXPECT_EQ(report.width, 320);
    EXPECT_EQ(report.height, 240);
    EXPECT_EQ(report.plis_sent, 1);
    EXPECT_EQ(server.feedback_received(), (std::pair{1, 0}));  // one PLI, no FIR
    EXPECT_EQ(report.messages_sent, 1);
    EXPECT_NE(report.answer_sdp.find("a=fmtp:" + std::to_string(c.payload_type) +
                                     " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
              std::string::npos);
    auto offer = server.last_offer();
    EXPECT_EQ(offer.find("a=candidate:") != std::string::npos, c.candidates);
    EXPECT_NE(offer.find("m=application"), std::string::npos);
  }
}

// Whether a STUN server answers a binding request on UDP 127.0.0.1:`port` before `deadline`.
// Every request sent counts: under load an answer may come after the next request went out.
bool answers_stun_binding(std::uint16_t port, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::array<std::uint8_t, 12>> sent;
  std::mt19937 random{std::random_device{}()};
  bool answered = false;
  while (!answered && Clock::now() < deadline) {
    // Binding request: type 0x0001, no attributes, the magic cookie, a transaction id.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    std::array<std::uint8_t, 12> id;
    for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
    std::copy(id.begin(), id.end(), request.begin() + 8);
    sent.push_back(id);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd wait{fd, POLLIN, 0};
    while (!answered && ::poll(&wait, 1, 50) > 0) {
      std::array<std::uint8_t, 1500> reply;
      auto got = ::recv(fd, reply.data(), reply.size(), 0);
      if (got < 20 || reply[0] != 0x01 || reply[1] != 0x01) continue;  // not a binding success
      for (const auto& known : sent)
        if (std::equal(known.begin(), known.end(), reply.begin() + 8)) answered = true;
    }
  }
  ::close(fd);
  return answered;
}

// coturn on 127.0.0.1 with one long-term credential, for as long as it lives.
class TurnServer {
 public:
  TurnServer(std::string user, std::string password) {
    // A port free for both transports: coturn listens on it with TCP and UDP.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      tcp::acceptor probe(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
      auto candidate = probe.local_endpoint().port();
      boost::asio::ip::udp::socket udp(io_);
      boost::system::error_code ec;
      udp.open(boost::asio::ip::udp::v4(), ec);
      if (!ec) udp.bind({boost::asio::ip::make_address("127.0.0.1"), candidate}, ec);
      if (!ec) port_ = candidate;
    }
    if (port_ == 0) return;
    const auto port = std::to_string(port_), relay_min = std::to_string(port_ + 1), relay_max = std::to_string(port_ + 200);
    const auto credential = "--user=" + user + ":" + password;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/turnserver", "turnserver", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port",
              port.c_str(), "--min-port", relay_min.c_str(), "--max-port", relay_max.c_str(), "--allow-loopback-peers",
              "--lt-cred-mech", credential.c_str(), "--realm=kelmora.test", "--no-cli", "--no-tls", "--no-dtls",
              "--no-stdout-log", "--log-file=/dev/null", "--no-multicast-peers", "--pidfile=/dev/null", nullptr);
      ::_exit(127);
    }
    // Ready once it serves STUN on UDP, the transport of the allocations: its TCP listener
    // accepts connections well before that on a loaded machine. The bound only catches a
    // server that never comes up.
    ready_ = answers_stun_binding(port_, Clock::now() + std::chrono::seconds(60));
  }
  ~TurnServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Both sides relay-only through a TURN server whose credentials need percent-encoding: the
// offer and the answer carry only relayed candidates and the video still arrives.
TEST(WebRtcPeer, RelayOnlyThroughTurn) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) {
    // CI must run every road: there a missing TURN server fails the test.
    const char* ci = std::getenv("CI");
    if (ci && (std::string_view(ci) == "true" || std::string_view(ci) == "1")) FAIL() << "coturn is not installed";
    GTEST_SKIP() << "coturn is not installed";
  }
  // Every character here breaks a TURN URL unless percent-encoded (coturn takes no space).
  const std::string user = "kel@mora/1", password = "p@ss:w/rd%+?#";
  TurnServer turn(user, password);
  ASSERT_TRUE(turn.ready());
  auto servers = transport::webrtc::webrtcbin_ice_servers(
      {{{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, user, password}});
  ASSERT_EQ(servers.turn_servers.size(), 1u);
  EXPECT_TRUE(servers.dropped.empty());

  OfferServer server(SenderIce{servers.turn_servers, true});
  auto options = options_for(server);
  options.turn_servers = servers.turn_servers;
  options.relay_only = true;
  auto report = run_peer(options);
  EXPECT_EQ(report.error, "") << kelmora::json::dump(report_json(report), kelmora::json::InvalidUtf8::fail, 2);
  EXPECT_GE(report.frames_decoded, 30);
  auto offer_types = transport::webrtc::summarize_sdp_candidate_types(server.last_offer());
  auto answer_types = transport::webrtc::summarize_sdp_candidate_types(report.answer_sdp);
  EXPECT_TRUE(offer_types.starts_with("host=0,srflx=0,prflx=0,relay=") && !offer_types.starts_with("host=0,srflx=0,prflx=0,relay=0"))
      << offer_types;
  EXPECT_TRUE(answer_types.starts_with("host=0,srflx=0,prflx=0,relay=") && !answer_types.starts_with("host=0,srflx=0,prflx=0,relay=0"))
      << answer_types;
}

TEST(WebRtcPeer, ReportsARefusedOffer) {
  OfferServer server;
  auto options = options_for(server);
  options.video = VideoOffer::no_h264;
  auto report = run_peer(options);
  EXPECT_EQ(report.http_status, 400);
  EXPECT_EQ(report.error, "the service answered 400");
  EXPECT_EQ(report.frames_decoded, 0);
  EXPECT_EQ(kelmora::json::parse_nlohmann(report.http_body)["error"], "no H.264");
  EXPECT_EQ(server.last_offer().find("H264"), std::string::npos);
  EXPECT_NE(server.last_offer().find("VP8"), std::string::npos);
}

TEST(WebRtcPeer, RefusesNonLoopbackServices) {
  PeerOptions options;
  options.base_url = "http://192.0.2.1:80";
  options.udid = "X";
  auto report = run_peer(options);
  EXPECT_EQ(report.error, "base URL must be http:// on a loopback host");
  EXPECT_EQ(report.http_status, 0);
}

}  // namespace
}  // namespace kelmora::testing::webrtc_peer
