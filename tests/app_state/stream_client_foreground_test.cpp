#include "app_state/stream_client_foreground.hpp"

#include <gtest/gtest.h>

#include "app_state/app_state.hpp"

namespace kelmora::app_state {
namespace {

using Registry = StreamClientForegroundRegistry;
using Change = Registry::Change;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const Registry::Clock::time_point t0{seconds(1000)};

TEST(StreamClientForeground, WritesAnswerTheDevicesCombinedStateAndWhetherItChanged) {
  Registry registry;
  EXPECT_EQ(registry.record("A", "page-1", false, t0), (Change{false, true}));  // first entry of A
  EXPECT_EQ(registry.record("A", "page-2", true, t0), (Change{true, true}));
  EXPECT_EQ(registry.record("A", "page-1", false, t0), (Change{true, false}));
  EXPECT_EQ(registry.record("A", "page-2", false, t0), (Change{false, true}));
  EXPECT_EQ(registry.record("A", "page-2", false, t0), (Change{false, false}));
  EXPECT_EQ(registry.record("B", "page-1", true, t0), (Change{true, true}));  // devices are apart

  EXPECT_EQ(registry.remove("A", "page-1", t0), (Change{false, false}));
  EXPECT_EQ(registry.remove("A", "page-2", t0), (Change{false, false}));  // last entry gone: still false
  EXPECT_EQ(registry.remove("A", "never-wrote", t0), (Change{false, true}));  // no entry before
  EXPECT_EQ(registry.remove("B", "page-1", t0), (Change{false, true}));

  Registry copy = registry;  // a handle: the copy sees the same table
  copy.record("C", "x", true, t0);
  EXPECT_EQ(registry.record("C", "y", true, t0), (Change{true, false}));
}

TEST(StreamClientForeground, EntriesExpireStrictlyAfterThirtySecondsAtTheNextWriteOfAnyDevice) {
  Registry registry;
  registry.record("A", "visible", true, t0);
  registry.record("A", "hidden", false, t0 + seconds(5));

  // Exactly 30 s old: kept.
  EXPECT_EQ(registry.record("B", "other", false, t0 + seconds(30)), (Change{false, true}));
  EXPECT_EQ(registry.record("A", "hidden", false, t0 + seconds(30)), (Change{true, false}));

  // One nanosecond more: a write for another device drops the visible entry of A, which leaves
  // A in the background without telling anyone; the next write of A sees it so.
  registry.record("B", "other", false, t0 + seconds(30) + nanoseconds(1));
  EXPECT_EQ(registry.record("A", "hidden", false, t0 + seconds(30) + nanoseconds(1)), (Change{false, false}));

  // A device whose entries all expired reports the next write as a change.
  EXPECT_EQ(registry.remove("A", "hidden", t0 + seconds(61)), (Change{false, true}));
}

config::Config test_config() {
  config::Config c;
  c.access_token = "secret-token";
  c.host_id = "0123456789abcdef";
  c.video_codec = "auto";
  c.port = 4310;
  return c;
}

metrics::counters::ClientStreamStats report(std::string kind, std::optional<std::string> udid,
                                            std::optional<std::string> visibility, std::string client = "c1") {
  metrics::counters::ClientStreamStats r;
  r.client_id = std::move(client);
  r.kind = std::move(kind);
  r.udid = std::move(udid);
  r.visibility_state = std::move(visibility);
  return r;
}

TEST(StreamClientForeground, PageReportsRecordVisibilityUnderTheTrimmedIds) {
  auto state = AppState::create(test_config());
  const auto& registry = state.stream_clients;

  // Ignored: another kind (case-sensitive), no visibility, no or blank udid, blank client.
  apply_stream_client_foreground_from_stats(state, report("Page", "U1", "visible"));
  apply_stream_client_foreground_from_stats(state, report("page", "U1", std::nullopt));
  apply_stream_client_foreground_from_stats(state, report("page", std::nullopt, "visible"));
  apply_stream_client_foreground_from_stats(state, report("page", " \t ", "visible"));
  apply_stream_client_foreground_from_stats(state, report("page", "U1", "visible", "\u3000 "));
  EXPECT_EQ(registry.remove("U1", "c1"), (Change{false, true})) << "an ignored report was recorded";

  // "Visible" is not "visible"; the ids are trimmed of Unicode white space.
  apply_stream_client_foreground_from_stats(state, report("page", "  U1\u00a0", "Visible", " c1 "));
  EXPECT_EQ(registry.record("U1", "c2", false), (Change{false, false}));
  apply_stream_client_foreground_from_stats(state, report("page", "U1", "visible", "c1"));
  EXPECT_EQ(registry.record("U1", "c2", false), (Change{true, false}));
}

}  // namespace
}  // namespace kelmora::app_state
