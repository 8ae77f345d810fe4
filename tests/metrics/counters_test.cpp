/*
 * Exercises Metrics from two sides: the queue of client reports, and the stream and accessibility
 * counters. Recording a report first drops those that are too old, then replaces the one with the
 * same client and kind or appends a new slot, and keeps 48 at most. Most queue tests pass the time
 * in, so ageing does not depend on the real clock. They compare the queue as a list of short
 * strings in slot order.
 */
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelmora::metrics::counters {
namespace {

// An empty status leaves the field unset, and listing() then prints no "=" part.
ClientStreamStats report(std::string client, std::string kind, std::optional<double> at, std::string status = "") {
  ClientStreamStats r;
  r.client_id = std::move(client);
  r.kind = std::move(kind);
  r.timestamp_ms = at;
  if (!status.empty()) r.status = std::move(status);
  return r;
}

std::vector<std::string> listing(Metrics& metrics, double now) {
  std::vector<std::string> out;
  for (const auto& r : metrics.client_stream_stats_snapshot(now))
    out.push_back(r.client_id + "/" + r.kind + (r.status ? "=" + *r.status : ""));
  return out;
}

// A fixed time in milliseconds. Doubles hold whole numbers of this size exactly, so the tests can
// step across a limit by a single millisecond.
constexpr double now = 1'700'000'000'000;

TEST(ClientReportQueue, SameClientAndKindReplaceInTheirSlotOthersAppend) {
  Metrics metrics;
  metrics.record_client_stream_stats(report("A", "page", now), now);
  metrics.record_client_stream_stats(report("B", "page", now), now);
  metrics.record_client_stream_stats(report("C", "page", now), now);
  // The replacement stays in A's first slot instead of moving to the back, so it is still listed
  // ahead of B.
  metrics.record_client_stream_stats(report("A", "page", now, "new"), now);
  metrics.record_client_stream_stats(report("A", "stream", now), now);
  metrics.record_client_stream_stats(report("a", "page", now), now);   // case matters
  metrics.record_client_stream_stats(report("A ", "page", now), now);  // blanks matter
  EXPECT_EQ(listing(metrics, now),
            (std::vector<std::string>{"A/page=new", "B/page", "C/page", "A/stream", "a/page", "A /page"}));
}

TEST(ClientReportQueue, RetentionRunsFirstAndKeepsFifteenSecondsInclusive) {
  Metrics metrics;
  // Everything is recorded at the same early moment, so nothing ages out while recording and the
  // listing alone applies the window. At `now`, A is 15001 ms old and left out, while B is exactly
  // 15000 and stays. A report without a timestamp is not listed; one from the future is.
  metrics.record_client_stream_stats(report("A", "page", now - 15001), now - 15001);
  metrics.record_client_stream_stats(report("B", "page", now - 15000), now - 15001);
  metrics.record_client_stream_stats(report("C", "page", now), now - 15001);
  metrics.record_client_stream_stats(report("NoStamp", "page", std::nullopt), now - 15001);
  metrics.record_client_stream_stats(report("Future", "page", now + 60000), now - 15001);
  // Stored as given; listed only within the window.
  EXPECT_EQ(listing(metrics, now), (std::vector<std::string>{"B/page", "C/page", "Future/page"}));
  // One millisecond later B is 15001 ms old and drops out of the list.
  EXPECT_EQ(listing(metrics, now + 1), (std::vector<std::string>{"C/page", "Future/page"}));

  // A's earlier report aged out before the new one is placed: it goes to the back.
  Metrics again;
  again.record_client_stream_stats(report("A", "page", now - 20000), now - 20000);
  again.record_client_stream_stats(report("B", "page", now), now);
  again.record_client_stream_stats(report("A", "page", now, "new"), now);
  EXPECT_EQ(listing(again, now), (std::vector<std::string>{"B/page", "A/page=new"}));
}

TEST(ClientReportQueue, KeepsAtMostFortyEightDroppingTheFrontSlot) {
  Metrics metrics;
  for (int i = 0; i < 48; ++i) metrics.record_client_stream_stats(report(std::to_string(i), "page", now), now);
  metrics.record_client_stream_stats(report("0", "page", now, "replaced"), now);  // keeps slot 0
  // The 49th distinct key pushes out slot 0, although that report was the last one refreshed: a
  // slot's age counts from its first placing, not from its latest update.
  metrics.record_client_stream_stats(report("new", "page", now), now);
  auto kept = listing(metrics, now);
  ASSERT_EQ(kept.size(), 48u);
  EXPECT_EQ(kept.front(), "1/page");
  EXPECT_EQ(kept.back(), "new/page");
}

TEST(ClientReportQueue, WallClockIsMillisecondsSinceTheEpoch) {
  double ms = Metrics::wall_clock_ms();
  // A clock in seconds would give about 1.7e9 and fail here.
  EXPECT_GT(ms, 1.6e12);
  // The cast cuts off any fraction, so equality shows that the value is a whole number of
  // milliseconds.
  EXPECT_EQ(ms, static_cast<double>(static_cast<std::uint64_t>(ms)));
  Metrics metrics;
  // Without a time argument both calls use the wall clock, and the fresh report lies well inside
  // the window.
  metrics.record_client_stream_stats(report("live", "page", Metrics::wall_clock_ms()));
  EXPECT_EQ(metrics.client_stream_stats_snapshot().size(), 1u);
}

TEST(StreamCounters, ActiveStreamsNeverGoesBelowZero) {
  Metrics metrics;
  Metrics::add(metrics.active_streams);
  Metrics::subtract_to_zero(metrics.active_streams);
  // The counter is unsigned, so a plain second subtraction would wrap round to a huge value.
  Metrics::subtract_to_zero(metrics.active_streams);
  EXPECT_EQ(metrics.active_streams.load(), 0u);
}

TEST(StreamCounters, AccessibilityAttemptsAreBucketedByWholeMilliseconds) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds elapsed;
    bool failed;
    std::uint64_t ms, errors, slow, timeouts;
  };
  // Elapsed time is cut to whole milliseconds before it is judged: 1999.999999 ms counts as 1999
  // and is not slow, while 2000 is. A negative time becomes 0. The failed 8000 ms attempt counts
  // as an error, as slow and as a timeout all at once.
  for (const auto& c : {Case{-3ms, false, 0, 0, 0, 0}, Case{1999ms + 999999ns, true, 1999, 1, 0, 0},
                        Case{2000ms, false, 2000, 0, 1, 0}, Case{8000ms, true, 8000, 1, 1, 1}}) {
    // Each case needs its own Metrics, because the counts and the maximum build up over calls.
    Metrics metrics;
    metrics.record_accessibility_snapshot(c.elapsed, c.failed);
    auto s = metrics.snapshot(now);
    EXPECT_EQ(s.accessibility_snapshots, 1u);
    EXPECT_EQ(s.latest_accessibility_snapshot_ms, c.ms) << c.elapsed.count();
    EXPECT_EQ(s.max_accessibility_snapshot_ms, c.ms) << c.elapsed.count();
    EXPECT_EQ(s.accessibility_snapshot_errors, c.errors) << c.elapsed.count();
    EXPECT_EQ(s.accessibility_snapshot_slow, c.slow) << c.elapsed.count();
    EXPECT_EQ(s.accessibility_snapshot_timeouts, c.timeouts) << c.elapsed.count();
  }
  Metrics metrics;
  // The longer attempt comes first, so the latest value must fall to 10 while the maximum stays at
  // 9000.
  metrics.record_accessibility_snapshot(9000ms, false);
  metrics.record_accessibility_snapshot(10ms, false);
  auto s = metrics.snapshot(now);
  EXPECT_EQ(s.latest_accessibility_snapshot_ms, 10u);
  EXPECT_EQ(s.max_accessibility_snapshot_ms, 9000u);
}

}  // namespace
}  // namespace kelmora::metrics::counters
