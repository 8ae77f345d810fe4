/*
 * Follows the warm-up of the accessibility cache after a boot, with faked tree reads and pauses
 * and sessions over a stream that shows nothing. A warm-up gets a session, reads the interactive
 * tree and stores it, pauses for half a second, then reads and stores the full tree. It carries
 * the cache generation it was started with, and an invalidation moves that generation on, which
 * keeps a late result out of the cache. Tests that step into the middle hold a read or a pause,
 * wait until it is reached, change the cache and only then let it go.
 */
#include "accessibility/warmup.hpp"

#include <gtest/gtest.h>

#include "api/routes/accessibility_bindings.hpp"
#include "api/routes/accessibility_fakes.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "simulators/registry.hpp"
#include "simulators/session.hpp"
#include "text/json.hpp"

namespace kelmora::accessibility {
namespace {

using namespace std::chrono_literals;
using api::routes::testing::FakeAccessibility;
using Json = nlohmann::json;

// A stream that starts (or refuses to) and shows nothing.
class QuietStream final : public simulators::session::NativeStream {
 public:
  // The native session is null, as the stream exists only to let start succeed or fail.
  explicit QuietStream(bool starts) : starts_(starts), native_(nullptr) {}
  const native::bridge::NativeSession& native() const override { return native_; }
  error::AppResult<void> start() override {
    if (!starts_) return error::AppError::native("Display did not start.");
    return {};
  }
  void request_refresh() override {}
  void request_keyframe() override {}
  void reconfigure_video_encoder() override {}
  void set_client_foreground(bool) override {}
  std::uint32_t rotation_quarter_turns() override { return 0; }
  nlohmann::json video_encoder_stats() override { return Json::object(); }
  void set_frame_handler(native::bridge::NativeSession::FrameHandler) override {}
  void close() override {}

 private:
  bool starts_;
  native::bridge::NativeSession native_;
};

// DoesNotStart still yields a session, whose stream fails on start; CannotBeCreated makes the
// factory itself fail, so there is no session at all.
enum class Session { Starts, DoesNotStart, CannotBeCreated };

class WarmupTest : public ::testing::Test {
 protected:
  // Replaces the whole registry, so it has to be called before the warm-up that should see it. The
  // factory captures the kind by value because it outlives this call.
  void use_sessions(Session kind) {
    fake.state.registry = simulators::registry::SessionRegistry(
        fake.state.metrics, fake.state.blocking_pool,
        [kind](const native::bridge::NativeBridge&, std::string udid, std::shared_ptr<metrics::counters::Metrics> metrics,
               std::weak_ptr<simulators::refresh::RefreshTimer> timer) -> error::AppResult<simulators::session::SessionOwner> {
          if (kind == Session::CannotBeCreated) return error::AppError::native("Unknown simulator " + udid);
          return simulators::session::SessionOwner::over(std::move(udid), std::make_unique<QuietStream>(kind == Session::Starts),
                                                         std::move(metrics), {.refresh_timer = std::move(timer)});
        });
  }

  WarmupTest() {
    // Below the application a button holds a text that holds an image, deep enough to show where a
    // depth limit cuts. This answer serves each read that has no script of its own.
    fake.otherwise = {.result = kelmora::json::parse_nlohmann(R"({"source": "native-ax", "roots": [{"type": "Application", "children": [
        {"type": "Button", "AXLabel": "Go", "children": [{"type": "StaticText", "children": [{"type": "Image"}]}]},
        {"type": "StaticText", "AXLabel": "Title"}]}]})")};
    use_sessions(Session::Starts);
  }
  // Runs before the fake is destroyed, as the sessions use the metrics and the blocking pool in
  // its state. The shutdown gets five seconds at most.
  ~WarmupTest() override { fake.state.registry.shutdown(std::chrono::steady_clock::now() + 5s); }

  // Runs the boot's warm-up to its end.
  void warm(std::string udid) {
    api::routes::testing::Answer<bool> finished;
    auto callback = finished.callback();
    // Passing the current generation makes the results count as fresh. The call returns before the
    // work is done, so get blocks until the callback has run.
    api::routes::warm_accessibility_cache(fake.state, udid, fake.state.accessibility_cache.generation(udid), [callback] { callback(true); });
    finished.get();
  }
  // Looks up one exact key; the fourth field, for hidden elements, is fixed to false.
  SharedSnapshot cached(std::string udid, std::string source, std::optional<std::size_t> depth, bool interactive) {
    return fake.state.accessibility_cache.lookup({std::move(udid), std::move(source), depth, false, interactive});
  }

  FakeAccessibility fake;
};

TEST_F(WarmupTest, StoresTheInteractiveTreeAtOnceAndTheFullTreeHalfASecondLater) {
  warm("UDID");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].max_depth, 8u);
  EXPECT_TRUE(calls[0].interactive_only);
  EXPECT_EQ(calls[1].max_depth, 8u);
  EXPECT_FALSE(calls[1].interactive_only);
  EXPECT_EQ(fake.pauses(), std::vector<FakeAccessibility::Duration>{500ms});
  // Two entries are the interactive tree, under `native-ax` and `auto`, and the third is the full
  // tree under `native-ax`.
  EXPECT_EQ(fake.state.accessibility_cache.size(), 3u);
  auto interactive = cached("UDID", "native-ax", 8, true);
  ASSERT_TRUE(interactive);
  EXPECT_EQ(interactive->at("interactiveOnly"), true);
  EXPECT_EQ(cached("UDID", "auto", 8, true), interactive);  // one snapshot under both keys
  EXPECT_TRUE(cached("UDID", "native-ax", 8, false));

  // The reads of the tree route that follow are answered from these entries.
  api::routes::testing::TreeAnswer five;
  // A request for depth 5 can be met from the stored tree of depth 8, which holds everything it
  // asks for.
  api::routes::cached_accessibility_tree_value(fake.state, {.udid = "UDID", .source = "native-ax", .max_depth = 5, .interactive_only = true},
                                  five.callback());
  ASSERT_TRUE(five.get().ok());
  api::routes::testing::TreeAnswer full;
  // The source `ax` is served from the full entry stored under `native-ax`, cut to depth 1: the
  // application is at depth 0 and the button at depth 1, so the button's children come back as an
  // empty array.
  api::routes::cached_accessibility_tree_value(fake.state, {.udid = "UDID", .source = "ax", .max_depth = 1}, full.callback());
  ASSERT_TRUE(full.get().ok());
  EXPECT_EQ((*full.get())->at("roots")[0]["children"][0]["children"], Json::array());
  // Still the two reads of the warm-up, so both answers above came from the cache.
  EXPECT_EQ(fake.calls().size(), 2u);
}

TEST_F(WarmupTest, ADisplayThatDoesNotStartStillGetsItsReads) {
  // Takes the place of the registry the constructor set up. The failed start does not stop the
  // warm-up, since both trees are still read and stored.
  use_sessions(Session::DoesNotStart);
  warm("UDID");
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.state.accessibility_cache.size(), 3u);
}

TEST_F(WarmupTest, ASessionThatCannotBeCreatedEndsIt) {
  use_sessions(Session::CannotBeCreated);
  // The callback runs even though nothing was read; otherwise this call would never return.
  warm("UDID");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(fake.state.accessibility_cache.size(), 0u);
}

TEST_F(WarmupTest, AndroidEmulatorsGetNone) {
  // Both ways in are tried: the direct call still reports its end, and the spawning one leaves no
  // marker behind.
  warm("android:Pixel");
  api::routes::spawn_accessibility_warmup(fake.state, "android:Pixel");
  EXPECT_FALSE(fake.state.accessibility_cache.warming("android:Pixel"));
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(WarmupTest, FailedReadsStoreNothing) {
  for (const char* text : {"No translation object returned for simulator UDID", "Simulator is shut down."}) {
    fake.otherwise = {.result = error::AppError::native(text)};
    // A failed read still ends the warm-up with its callback, and the error is not cached in place
    // of a tree.
    warm("UDID");
    EXPECT_EQ(fake.state.accessibility_cache.size(), 0u) << text;
  }
}

TEST_F(WarmupTest, AnInvalidationDuringThePauseDropsTheInteractiveEntriesAndSkipsTheFullRead) {
  // Pauses of this length now stay pending until the test fires them, which stops the warm-up
  // between its two reads.
  fake.held.insert(500ms);
  api::routes::testing::Answer<bool> finished;
  auto callback = finished.callback();
  // Generation 0 is that of a device that has not been invalidated yet.
  api::routes::warm_accessibility_cache(fake.state, "UDID", 0, [callback] { callback(true); });
  fake.wait_pending(500ms, 1);  // the interactive read is stored, the pause begun
  EXPECT_EQ(fake.state.accessibility_cache.size(), 2u);
  fake.state.accessibility_cache.invalidate("UDID");
  EXPECT_EQ(fake.state.accessibility_cache.size(), 0u);
  // The warm-up wakes with generation 0 while the cache is at 1, so it ends without its full read.
  fake.fire(500ms);
  finished.get();
  EXPECT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.state.accessibility_cache.size(), 0u);
}

TEST_F(WarmupTest, AnInvalidationDuringTheInteractiveReadKeepsItFromBeingStored) {
  // Only this first read is held; its answer is delivered by the release below.
  fake.script({{.result = fake.otherwise.result, .held = true}});
  api::routes::testing::Answer<bool> finished;
  auto callback = finished.callback();
  api::routes::warm_accessibility_cache(fake.state, "UDID", 0, [callback] { callback(true); });
  // The read has to be under way before the invalidation, or the test would not cover a result
  // that arrives too late.
  fake.wait_for_reads(1);
  fake.state.accessibility_cache.invalidate("UDID");
  fake.release();
  finished.get();
  EXPECT_EQ(fake.calls().size(), 1u);  // the generation moved on: no full read either
  EXPECT_EQ(fake.state.accessibility_cache.size(), 0u);
}

TEST_F(WarmupTest, OneWarmupPerDeviceAndGeneration) {
  fake.held.insert(500ms);
  api::routes::spawn_accessibility_warmup(fake.state, "UDID");
  api::routes::spawn_accessibility_warmup(fake.state, "UDID");  // the same generation is in flight
  fake.wait_pending(500ms, 1);
  EXPECT_EQ(fake.calls().size(), 1u);
  // The marker holds the generation being warmed, so 0 means a warm-up is running, while an empty
  // value means none is.
  EXPECT_EQ(fake.state.accessibility_cache.warming("UDID"), 0u);

  fake.state.accessibility_cache.invalidate("UDID");
  api::routes::spawn_accessibility_warmup(fake.state, "UDID");  // a newer generation: a second task
  EXPECT_EQ(fake.state.accessibility_cache.warming("UDID"), 1u);
  // Both tasks now sit in their pauses: the old one for generation 0 and the new one for
  // generation 1, each after its interactive read.
  fake.wait_pending(500ms, 2);
  EXPECT_EQ(fake.calls().size(), 2u);

  // Clearing the marker without comparing generations would let the old task remove that of the
  // new one, and a third warm-up could then start beside it.
  fake.fire(500ms);  // the first task ends (its full read skipped) and leaves the newer marker
  EXPECT_EQ(fake.calls().size(), 2u);
  EXPECT_EQ(fake.state.accessibility_cache.warming("UDID"), 1u);
  fake.fire(500ms);
  // Returns once the read has been made, which may be before its tree is stored; the loop below
  // therefore waits for the marker to go.
  fake.wait_for_reads(3);
  // The second task's full read was stored under generation 1, and its marker is gone.
  while (fake.state.accessibility_cache.warming("UDID")) std::this_thread::yield();
  EXPECT_EQ(fake.state.accessibility_cache.size(), 3u);
}

}  // namespace
}  // namespace kelmora::accessibility
