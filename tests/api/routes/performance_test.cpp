/*
 * Checks the helpers behind the performance route: reading a display signal from device JSON, and
 * picking a process's events out of the device log. Device lists and log entries are built in
 * memory, and results arrive through callbacks that run before the call returns, so the tests read
 * them straight from captured locals. Input that is missing or has the wrong type is expected to
 * give zeros or an empty array, not an error.
 */
#include "api/routes/performance.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::api::routes {
namespace {

TEST(PerformanceDisplaySignal, ReadsTheDevicesFrameSequenceAndLastFrame) {
  const std::vector<nlohmann::json> devices = {
      {{"udid", "A"}, {"privateDisplay", {{"frameSequence", 41}, {"lastFrameAt", 1700000000000}}}},
      {{"udid", "B"}, {"privateDisplay", {{"frameSequence", -3}, {"lastFrameAt", 1.5}}}},
      {{"udid", "C"}},
      {{"udid", "D"}, {"privateDisplay", {{"frameSequence", "7"}, {"lastFrameAt", 9}}}},
  };
  struct Case {
    std::string udid;
    std::uint64_t frame_sequence, last_frame_ms;
  };
  // Each field falls back to 0 on its own. B's negative sequence and fractional time both become
  // 0, while D loses only its sequence, a string, and keeps the time 9. A device without
  // privateDisplay reads like one that is not listed.
  const std::vector<Case> cases = {{"A", 41, 1700000000000}, {"B", 0, 0}, {"C", 0, 0}, {"D", 0, 9}, {"missing", 0, 0}};
  for (const auto& c : cases) {
    const auto signal = display_signal_from_devices(devices, c.udid);
    EXPECT_EQ(signal.frame_sequence, c.frame_sequence) << c.udid;
    EXPECT_EQ(signal.last_frame_ms, c.last_frame_ms) << c.udid;
  }
}

TEST(PerformanceDisplaySignal, WithoutALiveSessionIsZeroAndReadsNoList) {
  auto state = AppState::create(config::Config{});
  // No inventory and no Android listing: reading either would fail the test.
  app_state::DeviceListSources devices{state.registry, state.blocking_pool, nullptr, nullptr, nullptr, nullptr};
  // Starts empty so that the ASSERT below can tell a callback that never ran from one that
  // delivered zeros.
  std::optional<DisplaySignal> signal;
  simulator_display_signal(devices, "U", [&](DisplaySignal given) { signal = given; });
  ASSERT_TRUE(signal.has_value());
  EXPECT_EQ(signal->frame_sequence, 0u);
  EXPECT_EQ(signal->last_frame_ms, 0u);
}

TEST(PerformanceLogEvents, TheCurrentProcessesTerminationsFromTheDevicesLog) {
  auto entry = [](int pid, std::string process, std::string message) {
    return nlohmann::json{{"timestamp", "t"}, {"level", "default"}, {"process", process}, {"pid", pid},
                          {"subsystem", ""},  {"category", ""},     {"message", message}};
  };
  std::vector<std::pair<std::string, std::size_t>> asked;
  // The source captures this variable by reference, so assigning nullopt to it later makes the
  // same source report that it has no entries.
  performance::LogEntries entries =
      std::vector<nlohmann::json>{entry(7, "Demo", "demo crashed"), entry(1, "x", "noise")};
  performance::LogEntrySource source = [&](std::string udid, std::size_t limit,
                                           std::function<void(performance::LogEntries)> done) {
    asked.emplace_back(udid, limit);
    done(entries);
  };
  performance::SimulatorPerformanceSnapshot snapshot;
  snapshot.processes = {performance::PerformanceProcess{.pid = 42, .process = "Demo"}};
  auto events = [&](const performance::LogEntrySource& from) {
    // Starts as JSON null, which is not equal to an empty array, so the comparisons below also
    // prove that the callback ran.
    nlohmann::json found;
    performance_log_events(from, "U", snapshot, [&](nlohmann::json given) { found = std::move(given); });
    return found;
  };

  EXPECT_EQ(events(source), nlohmann::json::array());  // no current sample: the log is not read
  EXPECT_TRUE(asked.empty());
  // The current sample has only pid 42, and the snapshot's process list gives that pid the name
  // Demo. The crash entry carries pid 7, so a match on pid alone would miss it.
  snapshot.current = performance::PerformanceSample{.pid = 42};
  const auto found = events(source);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["message"], "demo crashed");  // matched by the current process's name
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::size_t>>{{"U", performance::kEventLogEntries}}));
  entries = std::nullopt;
  EXPECT_EQ(events(source), nlohmann::json::array());
  // An empty source must be noticed before it is called, and it still gives an empty array.
  EXPECT_EQ(events(nullptr), nlohmann::json::array());
}

}  // namespace
}  // namespace kelmora::api::routes
