// Simulator sessions over a recording native stream: start states and waits, frame fan-out
// and the key-frame cache, request limits and the refresh pump on a test clock, viewer
// tracking, and the owner's close.
#include "simulators/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "fake_stream.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::simulators::session {
namespace {

using namespace std::chrono_literals;
using state::SessionState;
using testing::FakeStream;
using testing::StreamLog;
using Kind = FrameSubscription::Received::Kind;

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
  std::shared_ptr<metrics::counters::Metrics> metrics = std::make_shared<metrics::counters::Metrics>();
  testing::TestClock clock;
  // No thread: the test runs the pump's steps after moving the clock.
  std::shared_ptr<refresh::RefreshTimer> timer = refresh::RefreshTimer::manual(clock.clock());
  SessionOwner owner = testing::fake_session(log, metrics, {.refresh_timer = timer, .clock = clock.clock()});
  SimulatorSession session = owner.handle();

  void close_gate() {
    std::lock_guard lock(log->mutex);
    log->gate_open = false;
  }
  bool wait_starts(int n) {
    return log->wait([&] { return log->starts >= n; });
  }
};

TEST_F(SessionTest, ConcurrentStartersShareOneNativeStart) {
  close_gate();
  auto first = std::async(std::launch::async, [&] { return session.ensure_started(); });
  ASSERT_TRUE(wait_starts(1));
  EXPECT_EQ(session.state(), SessionState::Attaching);
  auto second = std::async(std::launch::async, [&] { return session.ensure_started(); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second caller waits for the first";
  log->open_gate();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ(log->starts, 1);
  EXPECT_EQ(session.state(), SessionState::Ready);
  EXPECT_TRUE(session.ensure_started().ok());
  EXPECT_EQ(log->starts, 1);
}

TEST_F(SessionTest, AFirstFrameDuringTheAttachReleasesTheWaiters) {
  close_gate();
  auto starter = std::async(std::launch::async, [&] { return session.ensure_started(); });
  ASSERT_TRUE(wait_starts(1));
  auto waiter = std::async(std::launch::async, [&] { return session.ensure_started(); });
  FakeStream::deliver(log, 1, true);
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready) << "a frame ends the attach before the start returns";
  EXPECT_TRUE(waiter.get().ok());
  EXPECT_EQ(session.state(), SessionState::Ready);
  log->open_gate();
  EXPECT_TRUE(starter.get().ok());
  EXPECT_EQ(log->starts, 1);
}

TEST_F(SessionTest, AFailedStartIsReportedToItsCallerAndTheNextCallStartsAgain) {
  log->start_failures = {"display attach failed"};
  auto failed = session.ensure_started();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), error::AppError::Kind::Native);
  EXPECT_EQ(failed.error().message(), "display attach failed");
  EXPECT_EQ(session.snapshot()["displayStatus"], "Failed");
  EXPECT_TRUE(session.ensure_started().ok());
  EXPECT_EQ(log->starts, 2);

  // A waiter woken by someone else's failure runs an attempt of its own.
  auto other_log = std::make_shared<StreamLog>();
  auto other_owner = testing::fake_session(other_log, metrics);
  auto other = other_owner.handle();
  other_log->start_failures = {"first attempt fails"};
  other_log->gate_open = false;
  auto a = std::async(std::launch::async, [&] { return other.ensure_started(); });
  ASSERT_TRUE(other_log->wait([&] { return other_log->starts >= 1; }));
  auto b = std::async(std::launch::async, [&] { return other.ensure_started(); });
  // Time for b to wait on a's attempt; arriving after its failure, b starts its own all the same.
  std::this_thread::sleep_for(50ms);
  other_log->open_gate();
  auto ra = a.get(), rb = b.get();
  EXPECT_NE(ra.ok(), rb.ok()) << "exactly one caller sees the failure";
  EXPECT_EQ(other_log->starts, 2);
}

TEST_F(SessionTest, FreshSnapshotAndDisplayFiguresOfTheNewestFrame) {
  EXPECT_EQ(session.snapshot(), kelmora::json::parse_nlohmann(R"({"displayReady":false,"displayStatus":"Detached",
      "displayWidth":0,"displayHeight":0,"frameSequence":0,"lastFrameAt":0,"rotationQuarterTurns":2,
      "encoder":{"codec":"h264"}})"));
  FakeStream::deliver(log, 7, false, {1, 2, 3}, nullptr, 1170, 2532);
  auto snap = session.snapshot();
  EXPECT_EQ(snap["displayReady"], true);
  EXPECT_EQ(snap["displayWidth"], 1170);
  EXPECT_EQ(snap["frameSequence"], 7);
  EXPECT_EQ(snap["lastFrameAt"], clock.now_us->load() / 1000);
  EXPECT_EQ(metrics->frames_encoded.load(), 1u);
  EXPECT_EQ(metrics->keyframes_encoded.load(), 0u);
}

TEST_F(SessionTest, EveryViewerGetsTheSamePacketsAndAJoiningViewerFindsTheCachedKeyFrame) {
  auto a = session.subscribe();
  auto b = session.subscribe();
  FakeStream::deliver(log, 1, true, {0, 0, 0, 1, 0x65}, "  avc1.42c01f \n");
  FakeStream::deliver(log, 2, false);
  auto a1 = a.try_recv(), b1 = b.try_recv();
  ASSERT_EQ(a1.kind, Kind::Packet);
  EXPECT_EQ(a1.packet, b1.packet) << "one packet shared by every viewer";
  EXPECT_EQ(a1.packet->codec, "avc1.42c01f");
  EXPECT_EQ(a.try_recv().packet->sequence, 2u);
  EXPECT_EQ(a.try_recv().kind, Kind::Empty);

  auto late = session.subscribe();
  EXPECT_EQ(late.try_recv().kind, Kind::Empty) << "a new viewer sees only later packets";
  ASSERT_TRUE(session.latest_keyframe());
  EXPECT_EQ(session.latest_keyframe(), a1.packet) << "the delta frame left the cache alone";
  FakeStream::deliver(log, 3, true, {0, 0, 0, 1, 0x65}, "   ");
  EXPECT_FALSE(session.latest_keyframe()->codec.has_value());
  EXPECT_EQ(late.try_recv().packet->sequence, 3u);
  EXPECT_EQ(metrics->keyframes_encoded.load(), 2u);
}

TEST_F(SessionTest, ASlowViewerLosesTheOldestPacketsAndIsToldHowMany) {
  auto slow = session.subscribe();
  for (std::uint64_t seq = 1; seq <= 131; ++seq) FakeStream::deliver(log, seq, false);
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.kind, Kind::Lagged);
  EXPECT_EQ(lag.skipped, 3u);
  EXPECT_EQ(slow.try_recv().packet->sequence, 4u);
}

TEST_F(SessionTest, KeyFrameAndRefreshRequestsAreRateLimited) {
  session.request_keyframe();
  EXPECT_EQ((std::pair{log->keyframes, log->refreshes}), (std::pair{1, 0}));
  clock.advance(100ms);
  session.request_keyframe();  // inside 250 ms: a refresh instead
  EXPECT_EQ((std::pair{log->keyframes, log->refreshes}), (std::pair{1, 1}));
  clock.advance(3ms);
  session.request_keyframe();  // inside 4166 µs of that refresh: nothing
  EXPECT_EQ((std::pair{log->keyframes, log->refreshes}), (std::pair{1, 1}));
  clock.advance(150ms);
  session.request_keyframe();
  EXPECT_EQ(log->keyframes, 2);
  session.request_keyframe_immediate();
  session.request_keyframe_immediate();
  EXPECT_EQ(log->keyframes, 4);
  EXPECT_EQ(metrics->keyframe_requests.load(), 4u);

  // A refresh right after a key-frame request waits for its own interval too.
  EXPECT_FALSE(session.request_refresh_if_due());
  clock.advance(4166us);
  EXPECT_TRUE(session.request_refresh_if_due());
  // Reconfiguring forgets both times: the next request is a key frame at once.
  session.reconfigure_video_encoder();
  session.request_keyframe();
  EXPECT_EQ(log->keyframes, 5);
  EXPECT_EQ(log->reconfigures, 1);
}

// A request inside the 250 ms (a viewer's loss report right after the key frame of its
// connection) is not lost: the pump sends it once they are over, unless a key frame came first.
TEST_F(SessionTest, ARequestInsideTheIntervalIsSentByThePumpOnceItIsOver) {
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"KELMORA_REALTIME_FPS", "60"}});
  auto viewer = session.subscribe();
  session.request_keyframe_immediate();
  clock.advance(40ms);
  session.request_keyframe();
  EXPECT_EQ(log->keyframes, 1);
  for (int step = 0; step < 12; ++step) {  // 200 ms of pump steps: still inside
    clock.advance(16'666us);
    timer->run_due();
  }
  EXPECT_EQ(log->keyframes, 1);
  clock.advance(16'666us);
  timer->run_due();
  EXPECT_EQ(log->keyframes, 2) << "sent once the 250 ms are over";
  EXPECT_EQ(metrics->keyframe_requests.load(), 2u);
  clock.advance(300ms);
  timer->run_due();
  EXPECT_EQ(log->keyframes, 2) << "sent once only";

  // A key frame that comes after the request answers it.
  session.request_keyframe_immediate();
  clock.advance(40ms);
  session.request_keyframe();
  FakeStream::deliver(log, 1, true);
  clock.advance(300ms);
  timer->run_due();
  EXPECT_EQ(log->keyframes, 3);
}

TEST_F(SessionTest, FirstViewerSwitchesTheForegroundOnAndTheLastOneResetsThePipeline) {
  FakeStream::deliver(log, 1, true);
  {
    auto a = session.subscribe();
    EXPECT_EQ(session.state(), SessionState::Streaming);
    auto b = session.subscribe();
    EXPECT_EQ(log->foreground, std::vector<bool>{true});
    EXPECT_EQ(log->keyframes, 0) << "subscribing asks for no key frame";
    { auto gone = std::move(b); }
    EXPECT_EQ(log->foreground, std::vector<bool>{true}) << "one viewer is still there";
  }
  EXPECT_EQ(log->foreground, (std::vector<bool>{true, false}));
  EXPECT_FALSE(session.latest_keyframe());
  EXPECT_EQ(log->reconfigures, 1);
  EXPECT_EQ(metrics->stream_pipeline_resets.load(), 1u);
  EXPECT_EQ(session.subscriber_count(), 0u);
  EXPECT_EQ(session.state(), SessionState::Streaming) << "viewers leaving do not change the state";
}

TEST_F(SessionTest, TheRefreshPumpRunsOnTheSharedTimerWhileViewersAreAttached) {
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"KELMORA_REALTIME_FPS", "240"}});  // every 4166 µs
  EXPECT_EQ(timer->run_due(), 0u) << "no viewer, no pump";
  auto a = session.subscribe();
  auto b = session.subscribe();
  EXPECT_EQ(timer->size(), 1u) << "one pump per session";
  EXPECT_EQ(timer->run_due(), 1u) << "the first step runs at once";
  EXPECT_EQ(log->refreshes, 1);
  EXPECT_EQ(timer->run_due(), 0u);
  clock.advance(4166us);
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(log->refreshes, 2);

  // A key-frame request just before the step holds its refresh back.
  clock.advance(4000us);
  session.request_keyframe_immediate();
  clock.advance(166us);
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(log->refreshes, 2);

  // A timer that fell behind runs the step once and plans the next a period from now.
  clock.advance(10 * 4166us);
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(timer->run_due(), 0u);
  EXPECT_EQ(log->refreshes, 3);

  { auto gone = std::move(a); }
  { auto gone = std::move(b); }
  clock.advance(4166us);
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(timer->size(), 0u) << "the pump ends with the last viewer";
  EXPECT_EQ(log->refreshes, 3);

  auto back = session.subscribe();
  EXPECT_EQ(timer->size(), 1u) << "a new viewer starts a new pump";
}

TEST_F(SessionTest, TheRefreshPumpOffersThePictureAgainOnlyWhenNoFrameCameForAPeriod) {
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"KELMORA_REALTIME_FPS", "60"}});  // every 16666 µs
  auto viewer = session.subscribe();
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(log->refreshes, 1) << "no frame yet: the first step refreshes";
  // Frames every 16.7 ms, each a little before the pump's step: no refresh while they come.
  for (std::uint64_t n = 1; n <= 5; ++n) {
    clock.advance(12'000us);
    FakeStream::deliver(log, n, n == 1);
    clock.advance(4'666us);
    EXPECT_EQ(timer->run_due(), 1u);
  }
  EXPECT_EQ(log->refreshes, 1);
  // The display stops: one period after the last frame the pump offers the picture again.
  clock.advance(16'666us);
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(log->refreshes, 2);
  clock.advance(16'666us);
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(log->refreshes, 3);
}

// Realtime mode: frames every 16,666 µs, the pump every 8,333 µs. Whatever the phase of the
// frames against the pump's steps, and with the jitter their encoding adds, frames that keep
// coming get no refresh; once they stop, the still picture is offered again and again, each
// refresh coming back as a frame a few milliseconds later.
TEST_F(SessionTest, TheRefreshPumpRefreshesAStillScreenOnlyNeverAMovingOne) {
  kelmora::testing::ScopedSettings settings(
      env::Snapshot{{"KELMORA_REALTIME_FPS", "60"}, {"KELMORA_REALTIME_STREAM", "1"}});
  struct Case {
    const char* what;
    std::uint64_t phase_us;  // of the frames after the pump's first step
    std::vector<std::int64_t> jitter_us;
  };
  const Case cases[] = {
      {"frames just after the pump's steps", 300, {0}},
      {"frames between two steps", 4'000, {0}},
      {"frames just before a step", 8'200, {0}},
      {"frames late or early by up to 2 ms", 3'000, {0, 1'500, -1'000, 2'000, -500, 1'900}},
  };
  const auto now = [&] { return clock.now_us->load(); };
  // Moves the clock to `at` in small steps, running the pump's steps when due; a refresh comes
  // back as a frame 6 ms later while `echo` is set.
  bool echo = false;
  std::uint64_t sequence = 0;
  std::vector<std::uint64_t> echoes;
  auto run_until = [&](std::uint64_t at) {
    while (now() < at) {
      clock.advance(std::chrono::microseconds(std::min<std::uint64_t>(250, at - now())));
      const int before = log->refreshes;
      timer->run_due();
      if (echo && log->refreshes > before) echoes.push_back(now() + 6'000);
      while (!echoes.empty() && echoes.front() <= now()) {
        FakeStream::deliver(log, ++sequence, false);
        echoes.erase(echoes.begin());
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto viewer = session.subscribe();
    const std::uint64_t start = now();
    timer->run_due();  // the pump's first step
    const int at_start = log->refreshes;
    std::uint64_t last_frame = 0;
    for (int n = 0; n < 60; ++n) {
      const std::int64_t jitter = c.jitter_us[static_cast<std::size_t>(n) % c.jitter_us.size()];
      last_frame = static_cast<std::uint64_t>(static_cast<std::int64_t>(start + c.phase_us + n * 16'666ull) + jitter);
      run_until(last_frame);
      FakeStream::deliver(log, ++sequence, n == 0);
    }
    EXPECT_EQ(log->refreshes - at_start, 0) << "refreshes while the frames came";

    echo = true;
    const int moving = log->refreshes;
    run_until(last_frame + 30'000);
    EXPECT_GE(log->refreshes - moving, 1) << "no refresh within 30 ms after the screen stopped";
    run_until(last_frame + 500'000);
    EXPECT_GE(log->refreshes - moving, 15) << "a still screen is refreshed at least every other frame interval";
    echo = false;
    run_until(now() + 10'000);
    { auto gone = std::move(viewer); }
    run_until(now() + 20'000);
    ASSERT_EQ(timer->size(), 0u);
  }
}

TEST_F(SessionTest, WaitForKeyframeIgnoresTheCachedOneAndEndsAtItsDeadline) {
  FakeStream::deliver(log, 1, true);
  auto waiting = std::async(std::launch::async, [&] { return session.wait_for_keyframe(5s); });
  ASSERT_TRUE(log->wait([&] { return log->keyframes >= 1; }));
  FakeStream::deliver(log, 2, false);
  FakeStream::deliver(log, 3, true);
  auto fresh = waiting.get();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sequence, 3u);
  EXPECT_EQ(log->foreground.front(), true);

  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(session.wait_for_keyframe(120ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 120ms);
}

// An offer waits for its key frame while the device's last viewer leaves: the foreground stays
// on and the pipeline as it is, so the key frame still comes; once no offer waits, the last
// viewer's departure switches the foreground off again.
TEST_F(SessionTest, TheLastViewerLeavingWhileAnOfferWaitsForItsKeyFrameKeepsTheForeground) {
  std::optional<FrameSubscription> viewer = session.subscribe();
  auto waiting = std::async(std::launch::async, [&] { return session.wait_for_keyframe(5s); });
  ASSERT_TRUE(log->wait([&] { return log->keyframes >= 1; }));
  viewer.reset();
  EXPECT_EQ(log->foreground, (std::vector<bool>{true, true}));
  EXPECT_EQ(log->reconfigures, 0);
  FakeStream::deliver(log, 1, true);
  auto fresh = waiting.get();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sequence, 1u);

  { auto next = session.subscribe(); }
  EXPECT_EQ(log->foreground.back(), false);
  EXPECT_EQ(log->reconfigures, 1);
}

// The device's last foreground client goes (its stream ends, its page is hidden) while an offer
// waits for its key frame: the encoder stays in the foreground until the wait is over, so the key
// frame comes; a foreground switch meanwhile cancels the waiting background.
TEST_F(SessionTest, TheBackgroundWaitsForAnOfferWaitingForItsKeyFrame) {
  for (bool back_to_foreground : {false, true}) {
    SCOPED_TRACE(back_to_foreground ? "foreground again during the wait" : "background during the wait");
    const auto requests = log->keyframes;
    auto waiting = std::async(std::launch::async, [&] { return session.wait_for_keyframe(5s); });
    ASSERT_TRUE(log->wait([&] { return log->keyframes > requests; }));
    const auto told = log->foreground;
    session.set_client_foreground(false);
    EXPECT_EQ(log->foreground, told) << "the encoder went to the background under a waiting offer";
    if (back_to_foreground) session.set_client_foreground(true);
    FakeStream::deliver(log, back_to_foreground ? 2 : 1, true);
    ASSERT_TRUE(waiting.get());
    EXPECT_EQ(log->foreground.back(), back_to_foreground);
  }
}

// Another offer's viewer, the device's first, comes during that wait: the background is off.
TEST_F(SessionTest, AViewerComingDuringTheWaitCancelsTheWaitingBackground) {
  auto waiting = std::async(std::launch::async, [&] { return session.wait_for_keyframe(5s); });
  ASSERT_TRUE(log->wait([&] { return log->keyframes >= 1; }));
  session.set_client_foreground(false);
  auto viewer = session.subscribe();
  FakeStream::deliver(log, 1, true);
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(log->foreground.back(), true) << "the waiting background undid the viewer's foreground";
}

// An offer whose client has gone stops at this wait, and a key frame that comes while it can
// still be stopped ends it as before.
TEST_F(SessionTest, WaitForKeyframeEndsOnceItsStopIsRequested) {
  std::stop_source gone;
  auto waiting = std::async(std::launch::async, [&] { return session.wait_for_keyframe(30s, gone.get_token()); });
  ASSERT_TRUE(log->wait([&] { return log->keyframes >= 1; }));
  gone.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the wait ran on after its stop";
  EXPECT_FALSE(waiting.get());

  std::stop_source open;
  auto found = std::async(std::launch::async, [&] { return session.wait_for_keyframe(30s, open.get_token()); });
  ASSERT_TRUE(log->wait([&] { return log->keyframes >= 2; }));
  FakeStream::deliver(log, 7, true);
  auto frame = found.get();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sequence, 7u);
}

TEST_F(SessionTest, ClosingTheOwnerEndsTheSessionForEveryHolder) {
  auto viewer = session.subscribe();
  FakeStream::deliver(log, 1, true);
  EXPECT_EQ(viewer.try_recv().kind, Kind::Packet);
  owner.close();
  EXPECT_TRUE(log->destroyed);
  EXPECT_EQ(session.state(), SessionState::ShuttingDown);
  EXPECT_EQ(viewer.recv().kind, Kind::Closed) << "viewers read the end of their channel";
  FakeStream::deliver(log, 2, true);  // the handler was cleared: nothing arrives
  EXPECT_EQ(session.latest_keyframe()->sequence, 1u);
  EXPECT_EQ(timer->run_due(), 1u);
  EXPECT_EQ(timer->size(), 0u) << "the pump ends";

  auto start = session.ensure_started();
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message(), "Unknown native error.");
  EXPECT_EQ(log->starts, 0);
  auto late = session.subscribe();
  EXPECT_EQ(late.recv().kind, Kind::Closed);
  EXPECT_EQ(session.state(), SessionState::ShuttingDown);
  owner.close();  // once only
}

TEST_F(SessionTest, TheOwnerLearnsWhenTheLastHandleAndSubscriptionAreGone) {
  int released = 0;
  auto viewer = session.subscribe();
  auto copy = session;
  owner.when_unheld([&] { ++released; });
  { auto gone = std::move(session); }
  { auto gone = std::move(copy); }
  EXPECT_EQ(released, 0) << "the subscription still holds the session";
  { auto gone = std::move(viewer); }
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(log->destroyed) << "only the owner closes";
  owner.when_unheld([&] { ++released; });
  EXPECT_EQ(released, 2) << "with no holder it runs at once";
}

TEST(SharedRefreshInterval, ReadsTheRateSettings) {
  struct Case {
    env::Snapshot settings;
    std::int64_t period_us;
  };
  const Case cases[] = {
      {{}, 16'666},
      {{{"KELMORA_REALTIME_FPS", "fast"}, {"KELMORA_LOCAL_STREAM_FPS", "30"}}, 16'666},
      {{{"KELMORA_LOCAL_STREAM_FPS", "30"}}, 33'333},
      {{{"KELMORA_REALTIME_FPS", "10"}}, 66'666},
      {{{"KELMORA_REALTIME_FPS", "500"}}, 4'166},
      {{{"KELMORA_REALTIME_FPS", "+30"}}, 33'333},
      {{{"KELMORA_REALTIME_FPS", " 30"}}, 16'666},
      {{{"KELMORA_REALTIME_FPS", "130"}, {"KELMORA_REALTIME_STREAM", "  TRUE "}}, 4'166},
      {{{"KELMORA_REALTIME_FPS", "50"}, {"KELMORA_REALTIME_STREAM", "on"}}, 10'000},
      {{{"KELMORA_REALTIME_FPS", "50"}, {"KELMORA_REALTIME_STREAM", "2"}}, 20'000},
  };
  for (const auto& c : cases) {
    kelmora::testing::ScopedSettings settings(c.settings);
    EXPECT_EQ(SimulatorSession::shared_refresh_interval().count(), c.period_us)
        << kelmora::json::dump(nlohmann::json(c.settings));
  }
}

}  // namespace
}  // namespace kelmora::simulators::session
