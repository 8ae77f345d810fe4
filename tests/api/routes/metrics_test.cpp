// GET /api/metrics: the counters under their keys, the kept reports, one encoder entry per
// live session, every object sorted by key.
#include "api/routes/metrics.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <utility>
#include <vector>

#include "metrics/counters.hpp"
#include "simulators/registry.hpp"
#include "simulators/session.hpp"
#include "text/json.hpp"

namespace kelmora::api::routes {
namespace {

using Json = nlohmann::json;

// A session whose encoder statistics are given; a value that is not an object stands for a
// native layer that gives none.
class StatsStream final : public simulators::session::NativeStream {
 public:
  // The native session is built over null and so counts as closed. It exists to satisfy `native()`
  // and to give a failing statistics read.
  explicit StatsStream(Json stats) : stats_(std::move(stats)), native_(nullptr) {}
  const native::bridge::NativeSession& native() const override { return native_; }
  error::AppResult<void> start() override { return {}; }
  void request_refresh() override {}
  void request_keyframe() override {}
  void reconfigure_video_encoder() override {}
  void set_client_foreground(bool) override {}
  std::uint32_t rotation_quarter_turns() override { return 0; }
  // Null stats go to the closed native session, taking the real failure path. Other values, even a
  // string, are returned as given.
  Json video_encoder_stats() override { return stats_.is_null() ? native_.video_encoder_stats() : stats_; }
  void set_frame_handler(native::bridge::NativeSession::FrameHandler) override {}
  void close() override {}

 private:
  Json stats_;
  native::bridge::NativeSession native_;  // closed: its statistics read fails
};

// Swaps the state's registry for one whose factory builds a `StatsStream` for the udid asked for,
// then opens a session for each pair. The metrics and blocking pool are the state's own, so the
// route sees the sessions as it would in service.
AppState state_with_sessions(std::vector<std::pair<std::string, Json>> sessions) {
  auto state = AppState::create(config::Config{});
  // Shared with the factory lambda, which the registry keeps after this function has returned; a
  // reference to the local would dangle.
  auto stats = std::make_shared<std::map<std::string, Json>>(sessions.begin(), sessions.end());
  state.registry = simulators::registry::SessionRegistry(
      state.metrics, state.blocking_pool,
      [stats](const native::bridge::NativeBridge&, std::string udid, std::shared_ptr<metrics::counters::Metrics> metrics,
              std::weak_ptr<simulators::refresh::RefreshTimer> timer) {
        // `at` throws for a udid that was not listed, so a session can only be created for a
        // scripted one.
        auto stream = std::make_unique<StatsStream>(stats->at(udid));
        simulators::session::SessionOptions options;
        options.refresh_timer = std::move(timer);
        return error::AppResult<simulators::session::SessionOwner>(simulators::session::SessionOwner::over(
            std::move(udid), std::move(stream), std::move(metrics), std::move(options)));
      });
  // The route reports live sessions, so they are created now and not on first use.
  for (const auto& [udid, _] : sessions) EXPECT_TRUE(state.registry.get_or_create(udid).ok()) << udid;
  return state;
}

// Waits on a future, so it works whether the handler answers before it returns or from another
// thread.
http::Response get_metrics(const AppState& state) {
  std::promise<http::Response> answered;
  metrics(state, http::Request{}, http::Responder([&](http::Response r) { answered.set_value(std::move(r)); }));
  return answered.get_future().get();
}

// The body is compared as text with the fixture, so key order and number format count as well as
// values. Only newlines at the end of the fixture are dropped first.
TEST(MetricsRoute, AFreshServiceAnswersTheAllZeroDocument) {
  std::ifstream file(std::string(KELMORA_TEST_FIXTURES) + "/metrics/fresh_service.json");
  ASSERT_TRUE(file) << "fixture missing";
  std::stringstream fixture;
  fixture << file.rdbuf();
  auto expected = fixture.str();
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();

  auto state = AppState::create(config::Config{});
  auto response = get_metrics(state);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, expected);
  EXPECT_EQ(response.headers.get("content-type").value_or(""), "application/json");
}

TEST(MetricsRoute, EachCounterIsReportedUnderItsOwnKey) {
  auto state = AppState::create(config::Config{});
  auto& m = *state.metrics;
  // Pairs a key with the address of its counter, so the same table serves to store the values and
  // to check them.
  const std::vector<std::pair<const char*, std::atomic<std::uint64_t>*>> keys = {
      {"frames_encoded", &m.frames_encoded},
      {"keyframes_encoded", &m.keyframes_encoded},
      {"frames_sent", &m.frames_sent},
      {"frames_dropped_server", &m.frames_dropped_server},
      {"keyframe_requests", &m.keyframe_requests},
      {"active_streams", &m.active_streams},
      {"subscribers_connected", &m.subscribers_connected},
      {"subscribers_disconnected", &m.subscribers_disconnected},
      {"max_send_queue_depth", &m.max_send_queue_depth},
      {"latest_first_frame_ms", &m.latest_first_frame_ms},
      {"stream_pipeline_resets", &m.stream_pipeline_resets},
      {"accessibility_snapshots", &m.accessibility_snapshots},
      {"accessibility_snapshot_errors", &m.accessibility_snapshot_errors},
      {"accessibility_snapshot_timeouts", &m.accessibility_snapshot_timeouts},
      {"accessibility_snapshot_slow", &m.accessibility_snapshot_slow},
      {"latest_accessibility_snapshot_ms", &m.latest_accessibility_snapshot_ms},
      {"max_accessibility_snapshot_ms", &m.max_accessibility_snapshot_ms},
  };
  // Gives the counters different values, 101 for the first and 117 for the last, so that two
  // swapped keys are noticed.
  std::uint64_t value = 100;
  for (const auto& [key, counter] : keys) counter->store(++value);
  // Counters are unsigned 64-bit: the top of the range comes out whole.
  m.frames_sent.store(UINT64_MAX);

  auto body = kelmora::json::parse_nlohmann(get_metrics(state).body);
  // Counts up again in the same order. `value` must advance for `frames_sent` too, or the counters
  // after it would be compared with the wrong number.
  value = 100;
  for (const auto& [key, counter] : keys) {
    ++value;
    // Read back as an unsigned 64-bit integer, because a double cannot hold this value exactly.
    if (counter == &m.frames_sent) EXPECT_EQ(body.at(key).get<std::uint64_t>(), UINT64_MAX);
    else EXPECT_EQ(body.at(key), value) << key;
  }
  // 17 counters and 3 other keys make 20. A counter added to the route but not to the table above
  // fails here.
  EXPECT_EQ(body.size(), keys.size() + 3);  // avg_send_queue_depth, client_streams, encoders
}

TEST(MetricsRoute, KeptReportsAreWrittenWithEveryKeySorted) {
  auto state = AppState::create(config::Config{});
  metrics::counters::ClientStreamStats report;
  report.client_id = "tab";
  report.kind = "page";
  // Reports go by age, so this one needs the current wall clock to be kept.
  report.timestamp_ms = metrics::counters::Metrics::wall_clock_ms();
  report.decoded_fps = 30;
  report.width = 1280;
  report.focused = false;
  state.metrics->record_client_stream_stats(report);
  metrics::counters::ClientStreamStats stale = report;
  // A different client id, so that the old report stands beside the first one instead of competing
  // for the same client.
  stale.client_id = "old";
  // One millisecond past 15 seconds before the first report, so it is already too old when the
  // answer is written and only "tab" remains.
  stale.timestamp_ms = *report.timestamp_ms - 15001;
  state.metrics->record_client_stream_stats(stale);

  auto raw = get_metrics(state).body;
  // Looked up in the raw text: a frame rate is written as a floating-point number, 30.0, even when
  // it is whole.
  EXPECT_NE(raw.find(R"("decodedFps":30.0)"), std::string::npos) << raw;
  auto streams = kelmora::json::parse_nlohmann(raw).at("client_streams");
  ASSERT_EQ(streams.size(), 1u) << raw;
  const auto& written = streams[0];
  // Only six fields were set, yet the entry has all 51 keys; an unset one such as `codec` is
  // written as null.
  EXPECT_EQ(written.size(), 51u);
  EXPECT_EQ(written.begin().key(), "appFps");  // sorted, not in field order
  EXPECT_EQ(written.at("clientId"), "tab");
  EXPECT_EQ(written.at("width"), 1280);
  EXPECT_EQ(written.at("focused"), false);
  EXPECT_TRUE(written.at("codec").is_null());
  // nlohmann sorts object keys on parsing, so the order in which they were written can only be
  // seen in the raw text.
  EXPECT_LT(raw.find(R"("averageRenderMs")"), raw.find(R"("clientId")"));
}

// A session stays listed when it has no usable statistics. A failed native read and a value that
// is not an object both come out as an empty object.
TEST(MetricsRoute, OneEncoderEntryPerLiveSessionEmptyWhenTheNativeLayerGivesNone) {
  auto state = state_with_sessions({{"SIM-A", Json{{"outputFrames", 7}, {"encoderMode", "software"}}},
                                    {"SIM-B", Json()},                // the native read fails
                                    {"SIM-C", Json("not an object")}});
  auto raw = get_metrics(state).body;
  auto encoders = kelmora::json::parse_nlohmann(raw).at("encoders");
  // Indexed by udid, so the test does not depend on the order in which the registry lists its
  // sessions.
  std::map<std::string, Json> by_udid;
  for (const auto& entry : encoders) {
    EXPECT_EQ(entry.size(), 2u) << entry;
    by_udid[entry.at("udid").get<std::string>()] = entry.at("encoder");
  }
  // Together with the entry sizes above, this shows that no session was left out or merged with
  // another.
  EXPECT_EQ(by_udid.size(), 3u) << raw;
  EXPECT_EQ(by_udid["SIM-A"], (Json{{"encoderMode", "software"}, {"outputFrames", 7}}));
  EXPECT_EQ(by_udid["SIM-B"], Json::object());
  EXPECT_EQ(by_udid["SIM-C"], Json::object());
  // The raw text shows that the empty encoder is written as {} and that "encoder" comes before
  // "udid".
  EXPECT_NE(raw.find(R"({"encoder":{},"udid":"SIM-B"})"), std::string::npos) << raw;
  // Closes the sessions before the state goes away, with five seconds as the deadline.
  state.registry.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

}  // namespace
}  // namespace kelmora::api::routes
