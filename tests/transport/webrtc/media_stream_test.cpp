// The media stream's loop against a scripted source and a recording peer: it waits for the
// connection before the first frame, writes decodable frames, skips after losses until a
// decoder-sync key frame, and on every ending leaves no registry token, foreground entry or
// gauge behind.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app_state/stream_client_foreground.hpp"
#include "metrics/counters.hpp"
#include "transport/webrtc/media_stream.hpp"
#include "support/eventually.hpp"

namespace kelmora::transport::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kelmora::testing::eventually;

// Frames whose first NAL type says what they are: 5 (IDR) for a decoder-sync key frame.
packet::SharedFramePacket frame(std::uint64_t sequence, bool keyframe, bool idr, std::size_t size = 200) {
  auto p = std::make_shared<packet::FramePacket>();
  p->sequence = sequence;
  p->timestamp_us = 1'000'000 + sequence * 16'667;
  p->keyframe = keyframe;
  p->width = 64;
  p->height = 48;
  p->codec = "avc1.42c01f";
  p->data = {0, 0, 0, 1, static_cast<std::uint8_t>(idr ? 0x65 : 0x41)};
  p->data.resize(size, 0x5a);
  p->data[4 + 1] = static_cast<std::uint8_t>(sequence);  // tells the frames apart on the wire
  return p;
}

class ScriptedSource final : public WebRtcVideoSource {
 public:
  struct Receiver final : WebRtcFrameReceiver {
    explicit Receiver(ScriptedSource& s) : source(s) {}
    ~Receiver() override { source.released = true; }
    void drain(const WebRtcFrameSink& sink, std::function<void()> wake) override {
      std::unique_lock lock(source.mutex);
      while (!source.queue.empty()) {
        auto item = std::move(source.queue.front());
        source.queue.pop_front();
        lock.unlock();
        if (item.lag) sink.lagged(item.lag);
        else if (item.frame) sink.frame(item.frame);
        else sink.closed();
        lock.lock();
      }
      source.wake = std::move(wake);
    }
    ScriptedSource& source;
  };
  struct Item {
    packet::SharedFramePacket frame;
    std::uint64_t lag = 0;
  };

  bool is_android() const override { return false; }
  const std::string& device() const override { return udid; }
  std::unique_ptr<WebRtcFrameReceiver> subscribe() override { return std::make_unique<Receiver>(*this); }
  packet::SharedFramePacket wait_for_keyframe(std::chrono::milliseconds, std::stop_token) override { return nullptr; }
  void request_keyframe() override { ++keyframe_requests; }
  void request_keyframe_immediate() override { ++immediate_requests; }
  void request_display_refresh() override { ++refreshes; }
  void set_client_foreground(bool foreground) override {
    std::lock_guard lock(mutex);
    foreground_calls.push_back(foreground);
  }

  void push(Item item) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
      w = std::exchange(wake, {});
    }
    if (w) w();
  }
  void send(packet::SharedFramePacket f) { push({std::move(f), 0}); }
  void lag(std::uint64_t n) { push({nullptr, n}); }
  void end() { push({nullptr, 0}); }

  std::string udid = "SIM-1";
  std::mutex mutex;
  std::deque<Item> queue;
  std::function<void()> wake;
  std::atomic<int> keyframe_requests{0}, immediate_requests{0}, refreshes{0};
  std::vector<bool> foreground_calls;
  std::atomic<bool> released{false};
};

class RecordingPeer final : public StreamPeer {
 public:
  PeerState state() const override { return peer_state.load(); }
  std::optional<Clock::time_point> silent_since() const override { return std::nullopt; }
  error::Result<void> write_rtp(std::span<const std::uint8_t> packet) override {
    if (fail_writes) return error::Error("transport gone");
    std::lock_guard lock(mutex);
    packets.emplace_back(packet.begin(), packet.end());
    return {};
  }
  void transport_ready() override { ++ready; }
  std::uint32_t ssrc() const override { return 0x01020304; }
  PeerClosing close() override {
    closed = true;
    std::promise<void> done;
    done.set_value();
    return done.get_future().share();
  }

  //! The second payload byte of each written frame (the scripted sequence), in write order.
  std::vector<int> frames_written() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const auto& p : packets)
      if (p.size() > 13 && (p[12] & 0x1f) != 28) out.push_back(p[13]);
    return out;
  }

  std::atomic<PeerState> peer_state{PeerState::Connecting};
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> closed{false};
  std::atomic<int> ready{0};
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> packets;
};

struct Fixture {
  Fixture() : state(api::routes::AppState::create(config::Config{})) {}

  //! Starts a stream whose offer had `client` and found `first`.
  void start(std::optional<std::string> client, packet::SharedFramePacket first) {
    if (client) state.stream_clients.record(source->udid, std::string(text_trim(*client)), true);
    auto registration = register_webrtc_media_stream(source->udid, client, true);
    stop = registration.stop;
    auto channel = make_webrtc_command_channel();
    commands = channel.sender;
    thread = std::thread([this, client, first, registration, receiver = channel.receiver] {
      WebRtcMediaStream{state, source->udid, client, registration, source, first, peer, 102, receiver}.run();
      done = true;
    });
  }
  static std::string_view text_trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  }
  ~Fixture() {
    if (thread.joinable()) {
      stop->send();
      thread.join();
    }
  }

  api::routes::AppState state;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
  std::shared_ptr<StopSignal> stop;
  WebRtcStreamCommandSender commands;
  std::thread thread;
  std::atomic<bool> done{false};
};

TEST(MediaStream, WritesAfterConnectingAndResynchronisesAfterLosses) {
  Fixture f;
  auto& metrics = *f.state.metrics;
  f.start(std::nullopt, frame(1, true, true));
  f.source->send(frame(2, false, false));
  // The stream counts itself once its thread runs; until the transport is up it writes nothing.
  ASSERT_TRUE(eventually([&] { return metrics.active_streams.load() == 1u; }));
  EXPECT_TRUE(f.peer->frames_written().empty()) << "nothing before the transport is up";

  f.peer->peer_state = PeerState::Connected;
  ASSERT_TRUE(eventually([&] { return f.peer->frames_written() == std::vector<int>{1, 2}; }));
  EXPECT_EQ(f.peer->ready.load(), 1);
  EXPECT_EQ(f.source->immediate_requests.load(), 1);  // one key frame at the connection

  // A lag: 5 counted as dropped, then only a decoder-sync key frame is written.
  auto dropped = metrics.frames_dropped_server.load();
  auto requests = f.source->keyframe_requests.load();
  f.source->lag(5);
  f.source->send(frame(3, false, false));  // skipped
  f.source->send(frame(4, true, false));   // key frame without IDR: skipped, asks again
  f.source->send(frame(5, true, true));    // written
  f.source->send(frame(6, false, false));  // written
  ASSERT_TRUE(eventually([&] { return f.peer->frames_written().size() == 4; }));
  EXPECT_EQ(f.peer->frames_written(), (std::vector<int>{1, 2, 5, 6}));
  EXPECT_EQ(metrics.frames_dropped_server.load(), dropped + 5 + 2);
  EXPECT_EQ(f.source->keyframe_requests.load(), requests + 2);
  EXPECT_EQ(metrics.frames_sent.load(), 4u);

  // A forced key frame from the data channel: the next non-key frame waits for sync.
  EXPECT_TRUE(f.commands({true, false}));
  ASSERT_TRUE(eventually([&] { return f.source->keyframe_requests.load() == requests + 3; }));
  f.source->send(frame(7, false, false));
  f.source->send(frame(8, true, true));
  ASSERT_TRUE(eventually([&] { return f.peer->frames_written().size() == 5; }));
  EXPECT_EQ(f.peer->frames_written().back(), 8);
  // Neither flag: a display refresh.
  EXPECT_TRUE(f.commands({false, false}));
  EXPECT_TRUE(eventually([&] { return f.source->refreshes.load() == 1; }));

  // The RTP stream: the negotiated payload type, one time stamp per frame, marker on the last.
  {
    std::lock_guard lock(f.peer->mutex);
    for (const auto& p : f.peer->packets) {
      EXPECT_EQ(p[1] & 0x7f, 102);
      EXPECT_TRUE(p[1] & 0x80);  // every scripted frame fits one packet
    }
  }

  f.source->end();
  ASSERT_TRUE(eventually([&] { return f.done.load(); }));
  EXPECT_TRUE(f.peer->closed);
  EXPECT_TRUE(f.source->released);
  EXPECT_EQ(metrics.active_streams.load(), 0u);
  EXPECT_EQ(metrics.subscribers_disconnected.load(), 1u);
  EXPECT_EQ(webrtc_media_streams().count(f.source->udid), 0u);
  EXPECT_FALSE(f.commands({true, false})) << "the command channel closes with the stream";
}

TEST(MediaStream, EndingStepsRunOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> end;
  };
  const Case cases[] = {
      {"peer failed", [](Fixture& f) { f.peer->peer_state = PeerState::Failed; }},
      {"stop signal", [](Fixture& f) { f.stop->send(); }},
      {"write error", [](Fixture& f) {
         f.peer->fail_writes = true;
         f.source->send(frame(9, false, false));
       }},
      // The first write failing ends the stream through the same steps.
      {"initial write error", [](Fixture& f) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    bool initial = std::string_view(c.name) == "initial write error";
    f.peer->fail_writes = initial;
    f.start(std::string(" viewer "), frame(1, true, true));
    f.peer->peer_state = PeerState::Connected;
    if (!initial) ASSERT_TRUE(eventually([&] { return f.peer->frames_written().size() == 1; }));
    c.end(f);
    ASSERT_TRUE(eventually([&] { return f.done.load(); }));
    EXPECT_TRUE(f.peer->closed);
    EXPECT_EQ(f.state.metrics->active_streams.load(), 0u);
    EXPECT_EQ(webrtc_media_streams().count(f.source->udid), 0u);
    // The client's foreground entry went with the stream, and the session was told.
    std::lock_guard lock(f.source->mutex);
    EXPECT_EQ(f.source->foreground_calls, std::vector<bool>{false});
    f.thread.join();
  }
}

// An anonymous viewer that offered while a client's stream was still up keeps its frames when
// that stream ends: the session stays in the foreground.
TEST(MediaStream, AClientsEndingLeavesTheForegroundToAnAnonymousViewer) {
  Fixture identified;
  identified.start(std::string("viewer"), frame(1, true, true));
  identified.peer->peer_state = PeerState::Connected;
  ASSERT_TRUE(eventually([&] { return identified.peer->frames_written().size() == 1; }));
  auto anonymous = register_webrtc_media_stream(identified.source->udid, std::nullopt, true);
  identified.peer->peer_state = PeerState::Failed;
  ASSERT_TRUE(eventually([&] { return identified.done.load(); }));
  {
    std::lock_guard lock(identified.source->mutex);
    EXPECT_TRUE(identified.source->foreground_calls.empty());
  }
  clear_webrtc_media_stream(identified.source->udid, anonymous.stop);
  identified.thread.join();
}

TEST(MediaStream, AReplacedStreamLeavesTheNewerStreamsForegroundEntry) {
  Fixture older;
  older.start(std::string("viewer"), frame(1, true, true));
  older.peer->peer_state = PeerState::Connected;
  ASSERT_TRUE(eventually([&] { return older.peer->frames_written().size() == 1; }));
  // The newer offer of the same client registers; the older stream ends on its stop signal.
  older.state.stream_clients.record(older.source->udid, "viewer", true);
  auto newer = register_webrtc_media_stream(older.source->udid, std::string_view("viewer"), true);
  ASSERT_TRUE(eventually([&] { return older.done.load(); }));
  {
    std::lock_guard lock(older.source->mutex);
    EXPECT_TRUE(older.source->foreground_calls.empty());
  }
  // Removing it now reports the change: the entry was still there.
  EXPECT_TRUE(older.state.stream_clients.remove(older.source->udid, "viewer").changed);
  clear_webrtc_media_stream(older.source->udid, newer.stop);
  older.thread.join();
}

}  // namespace
}  // namespace kelmora::transport::webrtc
