// The offer's own refusals against a scripted source: no decoder-sync key frame within the
// deadline is a 500, a decoder-sync frame of another codec a 400, and an offer text that does
// not parse a 400 whose peer connection is closed again; each step of building the sender that
// the stack refuses is a 500 under its own prefix. And an offer without a client id over a
// session: the end of another client's stream during its key-frame wait leaves the session in
// the foreground.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "../../simulators/fake_stream.hpp"
#include "app_state/app_state.hpp"
#include "app_state/stream_client_foreground.hpp"
#include "support/eventually.hpp"
#include "transport/webrtc/media_stream.hpp"
#include "transport/webrtc/media_stream_table.hpp"
#include "transport/webrtc/offer.hpp"
#include "transport/webrtc/peer_connection.hpp"
#include "transport/webrtc/simulator_source.hpp"

namespace kelmora::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelmora::testing::eventually;

packet::SharedFramePacket key_frame(bool idr, std::string codec) {
  auto p = std::make_shared<packet::FramePacket>();
  p->sequence = 7;
  p->keyframe = true;
  p->width = 64;
  p->height = 48;
  p->codec = std::move(codec);
  p->data = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), 0x88, 0x80};
  return p;
}

// Hands out `frame` (or nothing, after the wait) for every key-frame wait.
class KeyFrameSource final : public WebRtcVideoSource {
 public:
  explicit KeyFrameSource(packet::SharedFramePacket frame) : frame_(std::move(frame)) {}
  bool is_android() const override { return false; }
  const std::string& device() const override { return udid_; }
  std::unique_ptr<WebRtcFrameReceiver> subscribe() override { return nullptr; }
  packet::SharedFramePacket wait_for_keyframe(std::chrono::milliseconds remaining, std::stop_token) override {
    ++waits;
    if (!frame_) {
      std::this_thread::sleep_for(remaining);
      return nullptr;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(remaining, 20ms));
    return frame_;
  }
  void request_keyframe() override { ++requests; }
  void request_display_refresh() override {}
  void set_client_foreground(bool) override {}

  std::atomic<int> waits{0}, requests{0};

 private:
  std::string udid_ = "SIM-1";
  packet::SharedFramePacket frame_;
};

TEST(WebRtcOffer, RefusalsBeforeAndAtTheNegotiation) {
  struct Case {
    const char* name;
    packet::SharedFramePacket frame;
    std::string sdp;
    int status;
    std::string message;  // a prefix when it ends with ": "
  };
  const std::string timeout = "Timed out waiting for a device H.264 keyframe.";
  const Case cases[] = {
      {"no key frame at all", nullptr, "v=0", 500, timeout},
      {"key frames that never sync a decoder", key_frame(false, "avc1.42c01f"), "v=0", 500, timeout},
      {"a decoder-sync frame of another codec", key_frame(true, "hvc1.1.6.L93.B0"), "v=0", 400,
       "WebRTC preview requires H.264. Restart KelMora with `--video-codec auto`, `hardware`, or `software`."},
      {"an offer text that does not parse", key_frame(true, "avc1.42C01F"), "not an offer", 400, "invalid WebRTC offer: "},
  };
  ::setenv("KELMORA_WEBRTC_ICE_SERVERS", "stun:127.0.0.1:9", 1);  // nothing leaves the machine
  auto state = api::routes::AppState::create(config::Config{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<KeyFrameSource>(c.frame);
    OfferServices services{[&](const api::routes::AppState&, const WebRtcMedia&, const std::string&,
                               const WebRtcOfferPayload&) {
                             return error::AppResult<std::shared_ptr<WebRtcVideoSource>>(source);
                           },
                           {}};
    WebRtcOfferPayload payload;
    payload.type = "offer";
    payload.sdp = c.sdp;
    const auto before = live_peer_connections();
    const auto start = Clock::now();
    auto answer = create_answer(state, "SIM-1", payload, services);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().http_status(), c.status);
    if (c.message.ends_with(": "))
      EXPECT_TRUE(answer.error().message().starts_with(c.message)) << answer.error().message();
    else
      EXPECT_EQ(answer.error().message(), c.message);
    if (c.status == 500) {
      // One deadline for the whole search, however many frames came in meanwhile.
      EXPECT_GE(took, 4900ms);
      EXPECT_LT(took, 8s);
      if (c.frame) {
        EXPECT_GT(source->requests.load(), 1);
      }
    }
    // Whatever was built is closed again (the pipeline goes to NULL on the stack's thread).
    auto until = Clock::now() + 5s;
    while (live_peer_connections() > before && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_peer_connections(), before);
  }
}

// A browser-like offer: H.264 (packetization mode 1) on 102 and a data channel.
constexpr const char* kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=ice-ufrag:ufragufrag\r\n"
    "a=ice-pwd:passwordpasswordpassword\r\na=rtcp-mux\r\na=recvonly\r\na=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack pli\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1\r\n"
    "a=mid:video0\r\na=fingerprint:sha-256 "
    "70:AB:F8:82:B5:7C:48:3C:96:C7:2F:6E:67:5E:89:8D:E5:2B:A2:9D:74:DA:0D:C3:AB:C6:F4:87:C1:89:E5:6F\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
    "a=bundle-only\r\na=mid:application1\r\na=sctp-port:5000\r\n";

TEST(WebRtcOffer, RefusedSenderStepsAnswerUnderTheirOwnPrefix) {
  const std::pair<PeerStep, std::string> cases[] = {
      {PeerStep::codec, "register WebRTC H.264 codec: "},
      {PeerStep::interceptors, "register WebRTC interceptors: "},
      {PeerStep::connection, "create WebRTC peer connection: "},
      {PeerStep::track, "add WebRTC video track: "},
  };
  auto state = api::routes::AppState::create(config::Config{});
  for (const auto& [step, prefix] : cases) {
    SCOPED_TRACE(prefix);
    auto source = std::make_shared<KeyFrameSource>(key_frame(true, "avc1.42e01f"));
    OfferServices services{[&](const api::routes::AppState&, const WebRtcMedia&, const std::string&,
                               const WebRtcOfferPayload&) {
                             return error::AppResult<std::shared_ptr<WebRtcVideoSource>>(source);
                           },
                           {}, step};
    WebRtcOfferPayload payload;
    payload.type = "offer";
    payload.sdp = kOffer;
    const auto before = live_peer_connections();
    auto answer = create_answer(state, "SIM-1", payload, services);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().http_status(), 500);
    EXPECT_TRUE(answer.error().message().starts_with(prefix)) << answer.error().message();
    EXPECT_GT(answer.error().message().size(), prefix.size());
    auto until = Clock::now() + 5s;
    while (live_peer_connections() > before && Clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_peer_connections(), before);
  }
}

// The peer of a client's stream, connected until the test fails it.
class ScriptedPeer final : public StreamPeer {
 public:
  PeerState state() const override { return peer_state.load(); }
  std::optional<Clock::time_point> silent_since() const override { return std::nullopt; }
  error::Result<void> write_rtp(std::span<const std::uint8_t>) override { return {}; }
  void transport_ready() override {}
  std::uint32_t ssrc() const override { return 1; }
  PeerClosing close() override {
    std::promise<void> done;
    done.set_value();
    return done.get_future().share();
  }
  std::atomic<PeerState> peer_state{PeerState::Connected};
};

// A tab without a client id opens while another tab of the device closes: the identified
// client's stream ends while the anonymous offer waits for its key frame. The encoder must not go
// to the background, neither then nor at the wait's end, or the new viewer gets one picture.
TEST(WebRtcOffer, AnOfferWithoutClientIdKeepsTheForegroundWhenAClientsStreamEndsDuringItsWait) {
  using simulators::testing::FakeStream;
  auto log = std::make_shared<simulators::testing::StreamLog>();
  auto state = api::routes::AppState::create(config::Config{});
  auto owner = simulators::testing::fake_session(log, state.metrics, {}, "SIM-2");
  auto session = owner.handle();
  auto source = session_video_source(session);
  const auto peers_before = live_peer_connections();

  // The client's stream, streaming.
  state.stream_clients.record("SIM-2", "told-1", true);
  auto peer = std::make_shared<ScriptedPeer>();
  auto registration = register_webrtc_media_stream("SIM-2", std::string_view("told-1"), true);
  std::thread client([&, first = key_frame(true, "avc1.42c01f")] {
    WebRtcMediaStream{state, "SIM-2", std::string("told-1"), registration, source, first, peer, 102,
                      make_webrtc_command_channel().receiver}
        .run();
  });
  struct EndClient {
    ScriptedPeer& peer;
    std::thread& thread;
    void operator()() const {
      peer.peer_state = PeerState::Failed;
      if (thread.joinable()) thread.join();
    }
    ~EndClient() { (*this)(); }
  } end_client{*peer, client};
  ASSERT_TRUE(log->wait([&] { return session.subscriber_count() == 1 && log->keyframes >= 1; }));

  // The anonymous offer, held at its key-frame wait.
  auto table = std::make_shared<MediaStreamTable>();
  OfferServices services;
  services.source = [&](const api::routes::AppState&, const WebRtcMedia&, const std::string&,
                        const WebRtcOfferPayload&) {
    return error::AppResult<std::shared_ptr<WebRtcVideoSource>>(source);
  };
  services.media.streams = table;
  WebRtcOfferPayload payload;
  payload.type = "offer";
  // The browser-like offer's video alone.
  payload.sdp = std::string(kOffer).substr(0, std::string_view(kOffer).find("m=application"));
  payload.sdp.replace(payload.sdp.find(" video0 application1"), 20, " video0");
  std::size_t before;
  int requests;
  {
    std::lock_guard lock(log->mutex);
    before = log->foreground.size();
    requests = log->keyframes;
  }
  auto answer = std::async(std::launch::async, [&] { return create_answer(state, "SIM-2", payload, services); });
  ASSERT_TRUE(log->wait([&] { return log->keyframes > requests; })) << "the offer's key-frame request";

  // The client's stream ends (and its viewer leaves) before the key frame comes.
  end_client();
  FakeStream::deliver(log, 2, true, key_frame(true, "")->data);
  auto answered = answer.get();
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  // Its stream subscribes, the device's only viewer now.
  const auto since_offer = [&] {
    std::lock_guard lock(log->mutex);
    return std::vector<bool>(log->foreground.begin() + static_cast<std::ptrdiff_t>(before), log->foreground.end());
  };
  ASSERT_TRUE(eventually([&] { return session.subscriber_count() == 1 && since_offer().size() >= 2; }));
  EXPECT_EQ(since_offer(), (std::vector<bool>{true, true}))
      << "the offer's wait and its viewer switch the foreground on, and nothing sends the encoder to the background";
  table->stop_all();
  EXPECT_FALSE(webrtc_media_streams().has_anonymous("SIM-2"));
  eventually([&] { return live_peer_connections() <= peers_before; }, 5s);
  EXPECT_EQ(live_peer_connections(), peers_before);
}

}  // namespace
}  // namespace kelmora::transport::webrtc
