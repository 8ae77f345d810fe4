/*
 * Drives the two WebRTC control channels, the general one and the Android one, with raw message
 * bytes and checks what each message sets off. The fixtures give the channel callbacks that record
 * stream commands and queued messages, while key-frame requests are counted behind the session or
 * in the metrics. handle() feeds in one message and returns the log text it caused, so effects and
 * warnings can be compared together. The attached channel's own queue is watched through
 * StdoutFile instead, because its warning may come after the call has returned. One test without a
 * fixture covers which control messages end a touch.
 */
#include "transport/webrtc/data_channel.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_state/stream_client_foreground.hpp"
#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "metrics/counters.hpp"
#include "native/native_session.hpp"
#include "support/scoped_settings.hpp"

namespace kelmora::transport::webrtc {
namespace {

using api::routes::ControlMessage;

// The native side of the session, recording what the data channel made it do.
struct Calls {
  std::atomic<int> keyframes{0};
  std::atomic<int> refreshes{0};
  std::vector<bool> foreground;  // set_client_foreground arguments, in order
};

// Records three of the calls and answers the others with empty results. The stream is moved into
// the session owner as a unique_ptr, so the shared Calls is how a test still sees what happened to
// it.
class RecordingStream final : public simulators::session::NativeStream {
 public:
  explicit RecordingStream(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  const native::bridge::NativeSession& native() const override { return native_; }
  error::AppResult<void> start() override { return {}; }
  void request_refresh() override { ++calls_->refreshes; }
  void request_keyframe() override { ++calls_->keyframes; }
  void reconfigure_video_encoder() override {}
  void set_client_foreground(bool foreground) override { calls_->foreground.push_back(foreground); }
  std::uint32_t rotation_quarter_turns() override { return 0; }
  nlohmann::json video_encoder_stats() override { return nlohmann::json::object(); }
  void set_frame_handler(native::bridge::NativeSession::FrameHandler) override {}
  void close() override {}

 private:
  std::shared_ptr<Calls> calls_;
  // Has to be a member because native() returns a reference to it.
  native::bridge::NativeSession native_{nullptr};
};

config::Config test_config() {
  config::Config c;
  c.access_token = "secret-token";
  c.host_id = "0123456789abcdef";
  c.video_codec = "auto";
  c.port = 4310;
  return c;
}

// Builds a channel over a session whose native stream is a RecordingStream. Members are
// initialized in declaration order before the constructor body runs, so the settings are in place
// by the time logging starts, and the body then swaps in the real owner and session. channel_ is
// declared last and so destroyed first, while all that its callbacks touch through `this` is still
// alive.
class DataChannelTest : public ::testing::Test {
 protected:
  DataChannelTest() {
    // The logger writes warnings to standard output; it can be installed once per process.
    static const bool logging_ready = (logging::init(), true);
    (void)logging_ready;
    // Each request is a second after the one before, so the 250 ms key-frame limit never holds one back.
    auto clock = [now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000)] { return now->fetch_add(1'000'000); };
    // The clock counts in microseconds: each reading returns the old value and adds 1'000'000, one
    // second. The owner is replaced here because its stream has to share calls_ with the test.
    owner_ = simulators::session::SessionOwner::over("D", std::make_unique<RecordingStream>(calls_), state_.metrics,
                                                     {.clock = clock});
    // Taken again after the owner was replaced; the handle from the initializer belongs to the
    // earlier owner.
    session_ = owner_.handle();
    // The callbacks read media_stream_live_ and queue_answer_ when they are called, so a test can
    // change the answers between two messages on the same channel.
    channel_ = std::make_unique<ControlDataChannel>(
        state_, "D", session_,
        [this](const WebRtcStreamCommand& command) {
          commands_.push_back(command);
          return media_stream_live_;
        },
        [this](ControlMessage message) {
          // Recorded before the answer is given, so queued_ also lists messages that the queue
          // turned down. The type is copied into a string because the message ends with the
          // callback.
          queued_.push_back(std::string(message.type()));
          return queue_answer_;
        });
  }

  //! The log lines of one message.
  std::string handle(std::string_view bytes) {
    ::testing::internal::CaptureStdout();
    // Sees just what is written before handle_message returns; output from another thread that
    // comes later needs StdoutFile.
    channel_->handle_message(bytes);
    return ::testing::internal::GetCapturedStdout();
  }

  kelmora::testing::ScopedSettings settings_{env::Snapshot{{"KELMORA_LOG", "warn"}}};
  api::routes::AppState state_ = api::routes::AppState::create(test_config());
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  // An owner to start with, replaced in the constructor. It has a Calls of its own, so nothing
  // that happens to it shows up in calls_.
  simulators::session::SessionOwner owner_ = simulators::session::SessionOwner::over(
      "unused", std::make_unique<RecordingStream>(std::make_shared<Calls>()), nullptr, {});
  simulators::session::SimulatorSession session_ = owner_.handle();
  std::vector<WebRtcStreamCommand> commands_;
  std::vector<std::string> queued_;
  bool media_stream_live_ = true;
  control::ControlSend queue_answer_ = control::ControlSend::queued;
  std::unique_ptr<ControlDataChannel> channel_;
};

// Labels are compared exactly: a capital letter, a trailing space, another suffix or an empty
// label yields a null channel.
TEST_F(DataChannelTest, OnlyTheTwoLabelsAreAccepted) {
  for (auto label : {"kelmora-control", "kelmora-telemetry"})
    EXPECT_NE(attach_control_data_channel(label, state_, "D", session_, {}), nullptr) << label;
  for (auto label : {"Kelmora-control", "kelmora-control ", "kelmora-video", ""})
    EXPECT_EQ(attach_control_data_channel(label, state_, "D", session_, {}), nullptr) << label;
}

// What each message kind does: commands sent, key frames asked of the native session, messages
// queued, and the warning written.
TEST_F(DataChannelTest, MessageKinds) {
  struct Case {
    const char* name;
    std::string text;
    // The first flag of a command follows forceKeyframe, the second snapshot. A streamControl that
    // sets neither still sends {false, false}, as the foreground cases show, but asks for no key
    // frame.
    std::vector<WebRtcStreamCommand> commands;
    int keyframes;
    std::vector<std::string> queued;
    std::string log;  // expected substring; "" means nothing logged
  } cases[] = {
      {"touch goes to the queue", R"({"type":"touch","x":0.5,"y":0.5,"phase":"began"})", {}, 0, {"touch"}, ""},
      {"array form of a control message", R"(["home"])", {}, 0, {"home"}, ""},
      {"forceKeyframe", R"({"type":"streamControl","forceKeyframe":true})", {{true, false}}, 1, {}, ""},
      {"snapshot", R"({"type":"streamControl","snapshot":true,"unknown":[1]})", {{false, true}}, 1, {}, ""},
      {"array form of streamControl", R"(["streamControl",null,true,null,false])", {{true, false}}, 1, {}, ""},
      {"foreground with a blank client id", R"({"type":"streamControl","clientId":"  ","foreground":true})", {{false, false}}, 0,
       {}, ""},
      {"foreground without client id", R"({"type":"streamControl","foreground":true})", {{false, false}}, 0, {}, ""},
      {"forceKeyframe of the wrong type", R"({"type":"streamControl","forceKeyframe":"yes"})", {}, 0, {},
       "Invalid WebRTC control message for D: unknown variant `streamControl`"},
      {"streamQuality without config", R"({"type":"streamQuality"})", {}, 0, {}, "Invalid WebRTC control message for D: "},
      {"streamQuality with null config", R"({"type":"streamQuality","config":null})", {}, 0, {},
       "Invalid WebRTC control message for D: "},
      {"unknown stream-quality profile", R"({"type":"streamQuality","config":{"profile":"nope"}})", {}, 0, {},
       "WebRTC stream quality update failed for D: Unknown stream quality profile `nope`."},
      {"clientStats with an empty kind", R"({"type":"clientStats","stats":{"clientId":"c","kind":""}})", {}, 0, {}, ""},
      {"not JSON", "{oops", {}, 0, {}, "Invalid WebRTC control message for D: "},
      {"not UTF-8", "{\"type\":\"home\xff\"}", {}, 0, {}, "Invalid WebRTC control message bytes for D"},
      {"duplicate type", R"({"type":"home","type":"home"})", {}, 0, {}, "Invalid WebRTC control message for D: duplicate field `type`"},
  };
  // All cases run on one channel and one session, so the records are reset before each. A
  // streamControl with a field of the wrong type ends up reported as an unknown control message,
  // which is why that warning names the variant and not the field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    queued_.clear();
    calls_->keyframes = 0;
    auto log = handle(c.text);
    EXPECT_EQ(commands_, c.commands);
    EXPECT_EQ(calls_->keyframes, c.keyframes);
    EXPECT_EQ(queued_, c.queued);
    // Needs its own branch: find("") succeeds on any text, so an empty expectation would otherwise
    // pass whatever was logged.
    if (c.log.empty()) EXPECT_EQ(log, "");
    else EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // Checked once for the whole table: a blank or absent client id never reaches the session's
  // foreground state, and stats with an empty kind are not stored.
  EXPECT_TRUE(calls_->foreground.empty());
  EXPECT_TRUE(state_.metrics->client_stream_stats_snapshot().empty());
}

// The client id is trimmed, so " c1 " and "c1" are one client and the second message changes
// nothing.
TEST_F(DataChannelTest, ForegroundReachesTheSessionOnlyOnAChange) {
  handle(R"({"type":"streamControl","clientId":" c1 ","foreground":true})");
  EXPECT_EQ(calls_->foreground, (std::vector<bool>{true}));
  EXPECT_EQ(calls_->keyframes, 1);  // the session asks for a key frame when a client comes forward
  handle(R"({"type":"streamControl","clientId":"c1","foreground":true})");
  EXPECT_EQ(calls_->foreground, (std::vector<bool>{true}));
  handle(R"({"type":"streamControl","clientId":"c1","foreground":false})");
  EXPECT_EQ(calls_->foreground, (std::vector<bool>{true, false}));
  // Still 1: neither the repeated message nor the one that hides the client asks for another key
  // frame.
  EXPECT_EQ(calls_->keyframes, 1);
  // The stream command does not depend on a change, so three messages give three commands, the
  // repeated one included.
  EXPECT_EQ(commands_, (std::vector<WebRtcStreamCommand>(3, WebRtcStreamCommand{false, false})));
  // The registry holds the trimmed client id: recording it again as hidden changes nothing.
  EXPECT_EQ(state_.stream_clients.record("D", "c1", false), (api::routes::StreamClientForegroundRegistry::Change{false, false}));
}

// A clientStats message has two effects: the stats are stored in the metrics, and a
// visibilityState of "hidden" marks that client as not in the foreground.
TEST_F(DataChannelTest, ClientStatsAreRecordedAndSetTheForeground) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  handle(R"({"type":"clientStats","stats":{"clientId":"c2","kind":"page","udid":"D","visibilityState":"hidden","timestampMs":)" +
         std::to_string(now_ms.count()) + "}}");
  auto stored = state_.metrics->client_stream_stats_snapshot();
  // ASSERT, not EXPECT, because stored[0] below must not be read from an empty list.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].client_id, "c2");
  EXPECT_EQ(state_.stream_clients.record("D", "c2", false).changed, false);  // already recorded as hidden
}

// The general channel applies quality through settings: maxEdge 720 and fps 24 are read back as
// the strings "720" and "24". The key frame is asked of the session directly, so no stream command
// is sent.
TEST_F(DataChannelTest, StreamQualityAppliesAndAsksForAKeyFrame) {
  auto log = handle(R"({"type":"streamQuality","config":{"maxEdge":720,"fps":24}})");
  EXPECT_EQ(log, "");
  EXPECT_EQ(env::get_utf8("KELMORA_REALTIME_MAX_EDGE"), "720");
  EXPECT_EQ(env::get_utf8("KELMORA_REALTIME_FPS"), "24");
  EXPECT_EQ(calls_->keyframes, 1);
  EXPECT_TRUE(commands_.empty());
}

// The two endings are treated differently: a closed queue is a warning, while a media stream that
// answers false is passed over in silence.
TEST_F(DataChannelTest, EndedQueueAndMediaStream) {
  queue_answer_ = control::ControlSend::closed;
  media_stream_live_ = false;
  EXPECT_NE(handle(R"({"type":"home"})").find("WebRTC control queue closed for D"), std::string::npos);
  EXPECT_EQ(handle(R"({"type":"streamControl","forceKeyframe":true})"), "");  // a gone media stream is not logged
  // The key frame is asked of the session even though the stream callback answered false.
  EXPECT_EQ(calls_->keyframes, 1);
}

// A message that finds the queue full is dropped; the warnings mark where dropping starts and
// ends, not every message.
TEST_F(DataChannelTest, AFullQueueDropsWithAWarningWhenDroppingStartsAndEnds) {
  queue_answer_ = control::ControlSend::full;
  EXPECT_NE(handle(R"({"type":"home"})").find("WebRTC control queue full for D: dropping"), std::string::npos);
  // A second drop in a row is counted but not logged.
  EXPECT_EQ(handle(R"({"type":"key","keyCode":4})"), "");
  queue_answer_ = control::ControlSend::queued;
  // The count covers the first home and the key, hence 2; this message itself got through.
  EXPECT_NE(handle(R"({"type":"home"})").find("WebRTC control queue for D takes messages again; 2 were dropped"),
            std::string::npos);
  // Nothing more to report once the queue has recovered.
  EXPECT_EQ(handle(R"({"type":"home"})"), "");
  // All four were offered to the queue, the two dropped ones included; a dropped message is not
  // offered again later.
  EXPECT_EQ(queued_, (std::vector<std::string>{"home", "key", "home", "home"}));
}

// Standard output into a file for as long as it lives, readable while it fills.
class StdoutFile {
 public:
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  StdoutFile() : path_(std::filesystem::temp_directory_path() / ("data_channel_log_" + std::to_string(::getpid()))) {
    // Text still in the stdio buffer must go to the old output before descriptor 1 is pointed at
    // the file.
    std::fflush(stdout);
    // Keeps the original output open so that the destructor can put it back.
    saved_ = ::dup(1);
    // O_TRUNC clears what an earlier process with the same id may have left. The close-on-exec
    // flag stays with this descriptor; dup2 does not carry it over to descriptor 1.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutFile() {
    // Flushed before the switch back, or the last buffered text would land on the real output.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  //! Waits up to `limit` for `text` to be written.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Moves text that sits in the stdio buffer into the file, where the read below can find it.
      std::fflush(stdout);
      // Opened and read from the start on each pass, so a text that was half written on one pass
      // is found whole on a later one.
      std::ifstream in(path_);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// The attached channel's own queue runs the message against the session; a failing step is a
// warning that names the data channel.
TEST_F(DataChannelTest, AttachedChannelRunsItsQueue) {
  // Declared before the channel and so destroyed after it: output stays redirected until this test
  // has let go of the channel.
  StdoutFile out;
  auto channel = attach_control_data_channel("kelmora-telemetry", state_, "D", session_, {});
  ASSERT_NE(channel, nullptr);
  channel->handle_message(R"({"type":"home"})");
  // Five seconds is the upper limit; the wait ends as soon as the text appears.
  EXPECT_TRUE(out.wait_for("WebRTC control message failed for D: ", std::chrono::seconds(5)));
}

// A touch ends on "ended" or "cancelled", in exact lower case, for the single, edge and
// multi-touch messages. A button with the phase "ended" does not count.
TEST(WebRtcControlMessageEndsTouch, PhasesOfTouchesOnly) {
  struct Case {
    const char* text;
    bool ends;
  } cases[] = {{R"({"type":"touch","x":0,"y":0,"phase":"ended"})", true},
               {R"({"type":"edgeTouch","x":0,"y":0,"phase":"cancelled","edge":"left"})", true},
               {R"({"type":"multiTouch","x1":0,"y1":0,"x2":1,"y2":1,"phase":"ended"})", true},
               {R"({"type":"touch","x":0,"y":0,"phase":"Ended"})", false},
               {R"({"type":"touch","x":0,"y":0,"phase":"moved"})", false},
               {R"({"type":"button","button":"home","phase":"ended"})", false}};
  for (auto c : cases) {
    auto message = control::read_control_message(c.text);
    // "Ended" has to parse as well: reading accepts that phase text, so it is
    // webrtc_control_message_ends_touch that turns it down.
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(webrtc_control_message_ends_touch(*message), c.ends) << c.text;
  }
}

}  // namespace
}  // namespace kelmora::transport::webrtc

namespace kelmora::transport::webrtc {
namespace {

// An Android channel over a source without encoder (its key-frame requests only count).
class AndroidDataChannelTest : public ::testing::Test {
 protected:
  AndroidDataChannelTest() {
    static const bool logging_ready = (logging::init(), true);
    (void)logging_ready;
  }

  std::string handle(std::string_view bytes) {
    ::testing::internal::CaptureStdout();
    channel_.handle_message(bytes);
    return ::testing::internal::GetCapturedStdout();
  }
  // A running total that is never reset; metrics_ is shared with the source, which is how its
  // requests become visible here.
  std::uint64_t requests() const { return metrics_->keyframe_requests.load(); }
  // A key frame in the source's latest-key-frame slot.
  void give_keyframe() {
    // Static so that the bytes outlive this call, since the record holds just a pointer and a
    // size.
    static const std::uint8_t sample[] = {0, 0, 0, 2, 0x65, 0x88};
    zrp_native_frame record{};
    record.is_keyframe = true;
    record.sample = {sample, sizeof sample, nullptr};
    source_->on_encoded_frame(record);
  }

  kelmora::testing::ScopedSettings settings_{env::Snapshot{{"KELMORA_LOG", "warn"}}};
  // Must stay above source_ and channel_, whose initializers use it.
  std::shared_ptr<metrics::counters::Metrics> metrics_ = std::make_shared<metrics::counters::Metrics>();
  AndroidWebRtcSource source_ = std::make_shared<AndroidWebRtcSourceInner>("android:P", AndroidH264Quality{}, metrics_);
  std::vector<WebRtcStreamCommand> commands_;
  std::vector<std::string> queued_;
  // This channel's queue callback answers with a plain bool, where the general channel tells
  // queued, full and closed apart.
  bool queue_open_ = true;
  AndroidDataChannel channel_{metrics_, "android:P", source_,
                              [this](const WebRtcStreamCommand& command) {
                                commands_.push_back(command);
                                return true;
                              },
                              [this](ControlMessage message) {
                                queued_.push_back(std::string(message.type()));
                                return queue_open_;
                              }};
};

// Two results differ from the general channel: foreground changes are ignored, and an unknown
// quality profile is logged but still asks for a key frame.
TEST_F(AndroidDataChannelTest, MessageKinds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<WebRtcStreamCommand> commands;
    std::uint64_t requests;
    std::vector<std::string> queued;
    std::string log;  // expected substring; "" means nothing logged
  } cases[] = {
      {"touch goes to the queue", R"({"type":"touch","x":0.5,"y":0.5,"phase":"began"})", {}, 0, {"touch"}, ""},
      {"forceKeyframe", R"({"type":"streamControl","forceKeyframe":true})", {{true, false}}, 1, {}, ""},
      {"foreground is ignored", R"({"type":"streamControl","clientId":"c","foreground":true})", {{false, false}}, 0, {}, ""},
      {"unknown profile still asks for a key frame", R"({"type":"streamQuality","config":{"profile":"nope"}})", {}, 1, {},
       "Android WebRTC stream quality update failed for android:P: Unknown stream quality profile `nope`."},
      {"blank kind", R"({"type":"clientStats","stats":{"clientId":"c","kind":" "}})", {}, 0, {}, ""},
      {"not JSON", "{oops", {}, 0, {}, "Invalid Android WebRTC control message for android:P: "},
      {"not UTF-8", "{\"type\":\"home\xff\"}", {}, 0, {}, "Invalid Android WebRTC control message bytes for android:P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    queued_.clear();
    // The request counter runs on through the table, so each case is judged by the difference.
    auto before = requests();
    auto log = handle(c.text);
    EXPECT_EQ(commands_, c.commands);
    EXPECT_EQ(requests() - before, c.requests);
    EXPECT_EQ(queued_, c.queued);
    if (c.log.empty()) EXPECT_EQ(log, "");
    else EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // The unknown profile left the source at its default quality.
  EXPECT_EQ(source_->quality(), AndroidH264Quality{});
  EXPECT_TRUE(metrics_->client_stream_stats_snapshot().empty());
}

// Quality belongs to the source here, not to the settings. A real change empties the
// latest-key-frame slot; repeating the same profile leaves it filled.
TEST_F(AndroidDataChannelTest, StreamQualityChangesTheSourceOnlyWhenDifferent) {
  const std::string balanced = R"({"type":"streamQuality","config":{"profile":"balanced"}})";
  give_keyframe();
  EXPECT_EQ(handle(balanced), "");
  EXPECT_EQ(source_->quality(), (AndroidH264Quality{1280, 6'000'000, 5}));
  // The slot was filled by give_keyframe() just before, so null here means that the quality change
  // cleared it.
  EXPECT_EQ(source_->latest_keyframe(), nullptr);
  give_keyframe();
  handle(balanced);  // the same quality: the key frame stays, a key frame is asked for all the same
  EXPECT_NE(source_->latest_keyframe(), nullptr);
  // One request for each of the two messages, whether or not the quality changed.
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(env::get_utf8("KELMORA_REALTIME_MAX_EDGE"), std::nullopt);  // nothing process-wide
}

TEST_F(AndroidDataChannelTest, ClientStatsAreKeptAndAClosedQueueIsLogged) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  handle(R"({"type":"clientStats","stats":{"clientId":"c","kind":"page","timestampMs":)" + std::to_string(now_ms.count()) +
         "}}");
  EXPECT_EQ(metrics_->client_stream_stats_snapshot().size(), 1u);
  // The callback reads this flag on each call, so the next message finds the queue closed.
  queue_open_ = false;
  EXPECT_NE(handle(R"({"type":"home"})").find("Android WebRTC control queue closed for android:P"), std::string::npos);
}

}  // namespace
}  // namespace kelmora::transport::webrtc
