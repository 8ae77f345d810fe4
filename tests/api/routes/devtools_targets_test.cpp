/*
 * Drives the DevTools target discovery with scripted sources in place of the simulator list, the
 * foreground lookup, its cache, the external discovery and the timer. `Scripted` holds the answers
 * to give and records what it was asked; `run` starts one discovery and, if told to, fires the
 * stored time limits afterwards. No test waits for real time: a source that never answers is
 * settled by firing its limit by hand.
 */
#include "api/routes/devtools_targets.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

namespace kelmora::api::routes {

using foreground::ForegroundAppDone;
using foreground::ForegroundAppResult;

namespace {

using namespace std::chrono_literals;
using devtools::ChromeDevToolsTargetDiscovery;
using devtools::ExternalDevToolsTargets;
using devtools::ForegroundApp;

const std::string kUdid = "U-1";
const ForegroundApp kCached{55, "com.example.cached", "Cached"};
const ForegroundApp kFront{7, "com.example.front", "Front"};

// Sources that answer as scripted; time limits and the lookups held back fire when the test says.
struct Scripted {
  // Handed over at once in both outcomes, list or error; unlike the next two sources it cannot be
  // held back.
  error::AppResult<app_state::SimulatorInventory::List> inventory = app_state::SimulatorInventory::List{};
  std::optional<ForegroundAppResult> foreground;  // none: never answers
  std::optional<ExternalDevToolsTargets> targets;  // none: never answers
  std::optional<devtools::ExternalTargetQuery> query;
  std::chrono::steady_clock::duration foreground_ttl{};
  // One entry per cache read, holding the maximum age asked for, so tests can check both that a
  // read took place and with what age.
  std::vector<std::chrono::steady_clock::duration> cache_reads;
  // Keyed by delay, so two limits of equal length would replace each other. The discovery uses 900
  // ms and 1200 ms, which stay apart.
  std::map<std::chrono::steady_clock::duration, std::function<void()>> limits;

  // The lambdas keep `this`, so the `Scripted` object must stay in place while the sources are in
  // use.
  DevToolsTargetSources sources() {
    DevToolsTargetSources sources;
    sources.list_simulators = [this](app_state::SimulatorInventory::Done done) { done(inventory); };
    sources.foreground_app = [this](std::string udid, std::chrono::steady_clock::duration ttl, ForegroundAppDone done) {
      EXPECT_EQ(udid, kUdid);
      foreground_ttl = ttl;
      if (foreground) done(*foreground);
    };
    sources.cached_foreground_app = [this](std::string_view udid, std::chrono::steady_clock::duration age) {
      EXPECT_EQ(udid, kUdid);
      cache_reads.push_back(age);
      return std::optional<ForegroundApp>(kCached);
    };
    sources.discover = [this](devtools::ExternalTargetQuery q, devtools::ExternalTargetsDone done) {
      query = q;
      if (targets) done(*targets);
    };
    sources.after = [this](runtime::SteadyClock::duration delay, std::function<void()> callback) {
      limits[delay] = std::move(callback);
    };
    sources.access_token = "tok";
    return sources;
  }

  // Gives nothing back while the discovery still waits for a source. The callback writes to a
  // local, so a stored limit must not be fired after `run` has returned.
  std::optional<ChromeDevToolsTargetDiscovery> run(bool fire_limits = false) {
    std::optional<ChromeDevToolsTargetDiscovery> answer;
    chrome_devtools_target_discovery(sources(), kUdid, std::string("http://h:1"),
                                     [&](ChromeDevToolsTargetDiscovery d) { answer = std::move(d); });
    // Limits fire even for sources that have already answered, so the rows also check that a late
    // limit changes nothing. The map is ordered, so 900 ms fires before 1200 ms.
    if (fire_limits)
      for (auto& [delay, fire] : limits) fire();
    return answer;
  }
};

native::bridge::Simulator simulator(std::string udid, std::string name, std::string type) {
  native::bridge::Simulator s;
  s.udid = std::move(udid);
  s.name = std::move(name);
  s.device_type_name = std::move(type);
  return s;
}

// Built afresh on each call with the same arguments, so the tests can compare an answer against a
// second call. The warning shows where discovery's own warnings land.
ExternalDevToolsTargets one_target() {
  return {{devtools::build_target(kUdid, std::nullopt, nlohmann::json::object(), 1, "x")}, {"from discovery"}};
}

TEST(DevToolsTargetList, PassesTheSimulatorAndRequestToTheDiscovery) {
  Scripted s;
  // The wanted simulator stands second, so taking the first entry instead of matching the udid
  // would send the wrong names.
  s.inventory = app_state::SimulatorInventory::List{simulator("other", "X", "Y"), simulator(kUdid, "iPhone 16", "iPhone 16 Pro")};
  s.foreground = ForegroundAppResult(std::optional<ForegroundApp>(kFront));
  s.targets = one_target();
  const auto answer = s.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (ChromeDevToolsTargetDiscovery{kUdid, one_target().targets, {"from discovery"}, kFront}));
  ASSERT_TRUE(s.query);
  EXPECT_EQ(s.query->simulator_name, "iPhone 16");
  EXPECT_EQ(s.query->device_type_name, "iPhone 16 Pro");
  EXPECT_EQ(s.query->origin, "http://h:1");
  EXPECT_EQ(s.query->access_token, "tok");
  EXPECT_EQ(s.query->udid, kUdid);
  EXPECT_EQ(s.foreground_ttl, 500ms);
  // The foreground lookup is limited to 1200 ms and the external discovery to 900 ms.
  EXPECT_EQ(s.limits.count(1200ms), 1u);
  EXPECT_EQ(s.limits.count(900ms), 1u);
  // A live answer is enough; the cache is only a fallback.
  EXPECT_TRUE(s.cache_reads.empty());
}

TEST(DevToolsTargetList, SettlesEachSource) {
  struct Case {
    std::string name;
    error::AppResult<app_state::SimulatorInventory::List> inventory;
    std::optional<ForegroundAppResult> foreground;
    std::optional<ExternalDevToolsTargets> targets;
    std::optional<ForegroundApp> app;
    std::vector<std::string> warnings;
    bool cache_read;
  };
  // A lookup that succeeds and finds no app is a real answer, so the cache is left alone. The
  // failed lookup below says nothing about the app, and there the cached one is used.
  const auto no_app = ForegroundAppResult(std::optional<ForegroundApp>());
  const auto failed = ForegroundAppResult(std::string("Unable to list simulator UIKit applications: x"));
  const Case cases[] = {
      {"unknown simulator, no app: the cache is not read", app_state::SimulatorInventory::List{simulator("other", "n", "t")}, no_app,
       ExternalDevToolsTargets{}, std::nullopt, {}, false},
      {"failed lookup: the 30 s cache", app_state::SimulatorInventory::List{}, failed, ExternalDevToolsTargets{}, kCached, {}, true},
      {"lookup past 1.2 s: the 30 s cache", app_state::SimulatorInventory::List{}, std::nullopt, ExternalDevToolsTargets{}, kCached,
       {}, true},
      {"failed inventory, discovery past 900 ms", error::AppError::internal("listing broke"), no_app, std::nullopt,
       std::nullopt,
       {"Unable to load simulator metadata for DevTools discovery: listing broke", "Timed out loading Chrome DevTools targets."},
       false},
      {"failed inventory before the discovery's warnings", error::AppError::internal("listing broke"), no_app, one_target(),
       std::nullopt,
       {"Unable to load simulator metadata for DevTools discovery: listing broke", "from discovery"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.inventory = c.inventory;
    s.foreground = c.foreground;
    s.targets = c.targets;
    const auto answer = s.run(true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->udid, kUdid);
    EXPECT_EQ(answer->foreground_app, c.app);
    EXPECT_EQ(answer->warnings, c.warnings);
    // The list is empty both when discovery ran out of time and when it answered with no targets;
    // the warnings tell the two apart.
    EXPECT_EQ(answer->targets.empty(), !c.targets || c.targets->targets.empty());
    EXPECT_EQ(s.cache_reads, c.cache_read ? std::vector<std::chrono::steady_clock::duration>{30s}
                                          : std::vector<std::chrono::steady_clock::duration>{});
    ASSERT_TRUE(s.query);
    // In these rows the udid is unknown or the inventory failed. Discovery is still asked, just
    // without names.
    EXPECT_EQ(s.query->simulator_name, std::nullopt);
    EXPECT_EQ(s.query->device_type_name, std::nullopt);
  }
}

}  // namespace
}  // namespace kelmora::api::routes
