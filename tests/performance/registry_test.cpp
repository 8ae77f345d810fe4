/*
 * Drives merge_samples with hand-built samples and clocks the tests move, so that rates, history
 * lengths and hang states can be worked out on paper. A typical test builds samples with raw,
 * merges them, advances the clocks and merges again, since a rate needs an earlier sample of the
 * same process. The registry carries counters, histories and frame progress from one merge to the
 * next, which is why the table-driven tests build a new Fixture for each row.
 */
#include "performance/registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelmora::performance {
namespace {

using namespace std::chrono_literals;

// A registry whose clocks the test moves; it runs no tools.
struct Fixture {
  // Both times are held by shared pointers because the registry's clocks copy the pointer: a later
  // change here is what they read next. They must stay declared above registry, whose initialiser
  // captures them.
  std::shared_ptr<std::chrono::steady_clock::time_point> mono =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  std::shared_ptr<std::uint64_t> wall = std::make_shared<std::uint64_t>(1'700'000'000'000);
  PerformanceRegistry registry{HostTools{}, nullptr, Clocks{[m = mono] { return *m; }, [w = wall] { return *w; }}};

  // Moves both clocks together, and also backwards: a negative count wraps when cast to unsigned,
  // and the wrapped addition takes it off again.
  void advance(std::chrono::milliseconds by) {
    *mono += by;
    *wall += static_cast<std::uint64_t>(by.count());
  }
  MergeResult merge(std::vector<RawPerformanceSample> raw, std::optional<std::int32_t> selected = std::nullopt,
                    std::uint64_t frame = 0, std::uint64_t window = 120000) {
    return registry.merge_samples(std::move(raw), selected.has_value(), selected.value_or(0), frame, 0, window);
  }
};

// Without cpu_nanos the sample has no usage, so resident memory stays at the 4096 set here. With
// it the usage says 8192, and its footprint of 300 exceeds its lifetime maximum of 200, so the
// reported peak must be 300.
RawPerformanceSample raw(std::int32_t pid, double ps_cpu = 0.0, std::optional<std::uint64_t> cpu_nanos = std::nullopt,
                         std::uint64_t start_time = 1) {
  RawPerformanceSample sample;
  sample.process_record.pid = pid;
  sample.ps_cpu_percent = ps_cpu;
  sample.resident_bytes = 4096;
  sample.start_time = start_time;
  if (cpu_nanos) {
    ResourceUsage usage;
    usage.user_time_nanos = *cpu_nanos;
    usage.resident_bytes = 8192;
    usage.footprint_bytes = 300;
    usage.lifetime_max_footprint_bytes = 200;
    sample.usage = usage;
  }
  return sample;
}

TEST(MergeSamples, FirstSampleTakesThePsPercentage) {
  Fixture f;
  const auto first = f.merge({raw(1, 12.5, 0)}, 1);
  ASSERT_TRUE(first.current);
  EXPECT_EQ(first.current->cpu_percent, 12.5);
  EXPECT_EQ(first.current->disk_read_bytes_per_second, std::nullopt);
  EXPECT_EQ(first.current->memory_resident_bytes, 8192u);
  EXPECT_EQ(first.current->memory_peak_footprint_bytes, 300u);
  EXPECT_EQ(first.current->network_connection_count, std::nullopt);
  EXPECT_TRUE(first.current->network_endpoints.empty());
  EXPECT_EQ(first.history.size(), 1u);
  // A negative or NaN percentage from ps is reported as 0.
  EXPECT_EQ(f.merge({raw(2, -3.0)}, 2).current->cpu_percent, 0.0);
  EXPECT_EQ(f.merge({raw(3, std::nan(""))}, 3).current->cpu_percent, 0.0);
}

TEST(MergeSamples, CpuPercentFromCpuTimeRoundsToTenthsHalfAwayFromZero) {
  // Over 1000 ms, 2,500,000 ns is 0.25 %, which rounds up to 0.3, and 40,000 ns is 0.004 %, which
  // rounds to 0. More than one busy core may pass 100: 2.5 s gives 250. The ps value of 99 shows
  // up if the delta is not used.
  const std::vector<std::pair<std::uint64_t, double>> cases = {
      {500'000'000, 50.0}, {123'456'000, 12.3}, {2'500'000, 0.3}, {40'000, 0.0}, {2'500'000'000, 250.0}, {750'000, 0.1}};
  for (const auto& [used, want] : cases) {
    Fixture f;
    f.merge({raw(1, 99.0, 1'000'000'000)}, 1);
    f.advance(1000ms);
    EXPECT_EQ(f.merge({raw(1, 99.0, 1'000'000'000 + used)}, 1).current->cpu_percent, want) << used;
  }
}

TEST(MergeSamples, RatesUseTheWallClockAndNeverGoNegative) {
  Fixture f;
  auto with_disk = [](std::uint64_t read, std::uint64_t cpu) {
    auto sample = raw(1, 7.0, cpu);
    sample.usage->disk_read_bytes = read;
    NetworkSnapshot network;
    network.received_bytes = read / 2;
    sample.network = network;
    return sample;
  };
  f.merge({with_disk(1'000'000, 5'000'000)}, 1);
  f.advance(2000ms);
  auto second = f.merge({with_disk(3'000'000, 1'000'000)}, 1);
  // From 1,000,000 to 3,000,000 bytes in 2 s is 1,000,000 a second; the network counter is half of
  // that.
  EXPECT_EQ(second.current->disk_read_bytes_per_second, 1'000'000.0);
  EXPECT_EQ(second.current->network_received_bytes_per_second, 500'000.0);
  EXPECT_EQ(second.current->network_sent_bytes_per_second, std::nullopt);
  EXPECT_EQ(second.current->cpu_percent, 0.0);  // the counter went backwards

  // Two samples of one pid in one pass: no monotonic time passed, so ps; the rate divides by 1 ms.
  auto same_pass = f.merge({with_disk(3'000'000, 1'000'000), with_disk(3'000'500, 2'000'000)}, 1);
  EXPECT_EQ(same_pass.current->cpu_percent, 7.0);
  EXPECT_EQ(same_pass.current->disk_read_bytes_per_second, 500'000.0);
}

TEST(MergeSamples, ASampleWithoutUsageFallsBackToPsAndResetsTheCounters) {
  Fixture f;
  f.merge({raw(1, 5.0, 0)}, 1);
  f.advance(1000ms);
  const auto bare = f.merge({raw(1, 6.0)}, 1).current;
  EXPECT_EQ(bare->cpu_percent, 6.0);
  EXPECT_EQ(bare->memory_resident_bytes, 4096u);
  EXPECT_EQ(bare->disk_read_bytes, std::nullopt);
  EXPECT_EQ(bare->disk_read_bytes_per_second, std::nullopt);
  f.advance(1000ms);
  // Measured against the first sample, this would be 900 ms of CPU in 2 s, or 45 %. The bare
  // sample between them removed that baseline, so ps is used.
  const auto again = f.merge({raw(1, 8.0, 900'000'000)}, 1).current;
  EXPECT_EQ(again->cpu_percent, 8.0);
  EXPECT_EQ(again->disk_read_bytes_per_second, std::nullopt);
}

TEST(MergeSamples, HistoryKeepsTenMinutesAndAtMost720Samples) {
  Fixture f;
  // 721 samples at 500 ms span six minutes, so the count limit drops the oldest one, not the age
  // limit.
  for (int i = 0; i < 721; ++i) {
    f.merge({raw(1)}, 1);
    f.advance(500ms);
  }
  EXPECT_EQ(f.registry.state_copy().history_by_pid.at({1, 1}).size(), 720u);
  EXPECT_EQ(f.merge({raw(1)}, 1, 0, 600000).history.size(), 720u);

  f.advance(11min);
  const auto late = f.merge({raw(1)}, 1);
  EXPECT_EQ(late.history.size(), 1u);
  EXPECT_EQ(f.registry.state_copy().history_by_pid.at({1, 1}).size(), 1u);
}

TEST(MergeSamples, WindowIncludesTheSampleExactlyAtItsEdge) {
  Fixture f;
  for (int i = 0; i < 11; ++i) {
    f.merge({raw(1)});
    f.advance(60s);
  }
  // Undoes the loop's last advance, so that now is the time of the eleventh sample.
  f.advance(-60s);
  // Samples at 0..10 minutes; now is 10 minutes: the window of 2 minutes keeps 8, 9 and 10.
  const auto result = f.registry.merge_samples({raw(1)}, true, 1, 0, 0, 120000);
  ASSERT_EQ(result.history.size(), 4u);  // 8, 9, 10 and this pass (also at 10)
  EXPECT_EQ(result.history.front().timestamp_ms, *f.wall - 120000);
}

TEST(MergeSamples, WithoutSelectionThereIsNoCurrentSampleAndNoHistory) {
  Fixture f;
  f.merge({raw(1)}, 1);
  // The flag decides, not the pid: pid 1 is passed but nothing is selected. Its sample is still
  // stored.
  const auto result = f.registry.merge_samples({raw(1), raw(2)}, false, 1, 5, 0, 120000);
  EXPECT_FALSE(result.current);
  EXPECT_TRUE(result.history.empty());
  EXPECT_EQ(f.registry.state_copy().history_by_pid.at({1, 1}).size(), 2u);
  EXPECT_EQ(f.registry.state_copy().history_by_pid.at({1, 1}).back().hang.state, "not-selected");
}

TEST(MergeSamples, AReusedPidStartsAfresh) {
  Fixture f;
  f.merge({raw(1, 1.0, 5'000'000'000, 100)}, 1);
  f.advance(1000ms);
  // Another process under the same pid: its first sample takes ps, not a delta against the old
  // counters, and its history holds only its own sample.
  const auto reused = f.merge({raw(1, 42.0, 10'000'000, 200)}, 1);
  // A delta against the old counter would run backwards from 5 s to 10 ms and give 0.
  EXPECT_EQ(reused.current->cpu_percent, 42.0);
  EXPECT_EQ(reused.history.size(), 1u);
  EXPECT_EQ(f.registry.state_copy().history_by_pid.count({1, 100}), 0u);
}

TEST(HangStatus, FollowsTheFrameSequenceAndCpu) {
  struct Case {
    std::chrono::milliseconds since_seen;
    double cpu;
    std::string state;
  };
  // The pairs sit on the edges: 5000 ms without a new frame at 30 % CPU is busy, 4999 ms is not;
  // 8000 ms at 4.9 % is quiet, 7999 ms is not. A stall of 9000 ms at 12 % fits neither and stays
  // responsive.
  const std::vector<Case> cases = {
      {6000ms, 45.0, "busy"}, {9000ms, 1.0, "quiet"}, {9000ms, 12.0, "responsive"}, {4000ms, 90.0, "responsive"},
      {5000ms, 30.0, "busy"}, {4999ms, 30.0, "responsive"}, {8000ms, 4.9, "quiet"}, {7999ms, 0.0, "responsive"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const auto first = f.merge({raw(1, c.cpu)}, 1, 77);
    EXPECT_EQ(first.current->hang, (HangStatus{"responsive", 0, "Display frame progress is recent."}));
    f.advance(c.since_seen);
    const auto later = f.merge({raw(1, c.cpu), raw(2, c.cpu)}, 1, 77);
    EXPECT_EQ(later.current->hang.state, c.state) << c.since_seen.count() << " ms at " << c.cpu;
    EXPECT_EQ(later.current->hang.stale_ms, static_cast<std::uint64_t>(c.since_seen.count()));
    EXPECT_EQ(f.registry.state_copy().history_by_pid.at({2, 1}).back().hang.state, "not-selected");
  }
}

TEST(HangStatus, UnknownWithoutFramesAndResetByANewSequence) {
  Fixture f;
  const auto none = f.merge({raw(1)}, 1, 0);
  EXPECT_EQ(none.current->hang, (HangStatus{"unknown", std::nullopt, "No display frame signal is available yet."}));
  f.merge({raw(1, 50.0)}, 1, 3);
  f.advance(7s);
  EXPECT_EQ(f.merge({raw(1, 50.0)}, 1, 3).current->hang.state, "busy");
  // A new sequence number restarts the stale time though no clock moved.
  EXPECT_EQ(f.merge({raw(1, 50.0)}, 1, 4).current->hang.stale_ms, 0u);

  // A change time of 0 (a wall clock at the epoch) takes the later of now and the last frame.
  FrameProgress progress{9, 0};
  EXPECT_EQ(decide_hang(true, 9, 500, progress, 0.0, 0).stale_ms, 0u);
  EXPECT_EQ(progress.changed_at_ms, 500u);
}

TEST(HistoryWindow, DefaultsAndClamps) {
  EXPECT_EQ(history_window_ms(std::nullopt), 120000u);
  // 5000 is raised to the floor of 10,000, and 900,000 is cut to the ceiling of 600,000.
  EXPECT_EQ(history_window_ms(5000), 10000u);
  EXPECT_EQ(history_window_ms(900000), 600000u);
  EXPECT_EQ(history_window_ms(30000), 30000u);
}

}  // namespace
}  // namespace kelmora::performance
