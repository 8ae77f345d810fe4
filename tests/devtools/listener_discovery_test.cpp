/*
 * Checks how DevTools endpoints on the loopback address are found: reading ports from lsof output,
 * recognising Metro pages, turning the answers per port into targets and warnings, and running the
 * whole search. Most run tests hand the discovery the fake fetch, lsof and timer of Scripted, then
 * answer held ports and fire deadlines by hand. A search asks the seed ports at once, adds the
 * ports lsof reports, and calls back once, when all have settled or its deadline fires. The shared
 * form lets concurrent queries join one run under a limit on requests in flight.
 */
#include "devtools/io/listener_discovery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "runtime/blocking_pool.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::devtools {
namespace {

using Json = nlohmann::json;

// The parser drops the first line unread, so a listing without this header would lose its first
// row.
constexpr std::string_view kHeader = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";

TEST(ListenerPorts, LsofLines) {
  struct Case {
    std::string line;
    std::vector<std::uint16_t> ports;
  };
  // The name filter looks beyond the command column: the postgres line on 5433 is kept because its
  // user contains "node", while the one on 5432 is dropped. "TCP" must be in capitals, and the
  // port must fit 16 bits, which drops 70000 and "*". The "+0" line shows that extra blanks, a
  // plus sign and a missing colon still give a port.
  const Case cases[] = {
      {"node 4242 dev 23u IPv6 0x1 0t0 TCP *:8081 (LISTEN)", {8081}},
      {"Electron 900 dev 50u IPv4 0x2 0t0 TCP 127.0.0.1:9333 (LISTEN)\r", {9333}},
      {"node 1 dev 3u IPv6 0x1 0t0 TCP [::1]:9229 (LISTEN)", {9229}},
      {"postgres 77 dev 5u IPv4 0x3 0t0 TCP 127.0.0.1:5432 (LISTEN)", {}},
      {"postgres 77 nodeuser 5u IPv4 0x3 0t0 TCP 127.0.0.1:5433 (LISTEN)", {5433}},
      {"node 1 dev 3u IPv4 0x1 0t0 TCP *:* (LISTEN)", {}},
      {"node 1 dev 3u IPv4 0x1 0t0 TCP 127.0.0.1:70000 (LISTEN)", {}},
      {"node 1 dev 3u IPv4 0x1 0t0 TCP   +0 (LISTEN)", {0}},
      {"node 1 dev 3u IPv4 0x1 0t0 tcp 127.0.0.1:9000 (LISTEN)", {}},
      {"node 1 dev 3u IPv4 0x1 0t0 TCP ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_lsof_devtools_ports(std::string(kHeader) + c.line), c.ports);
  }
  // The header is never read; duplicates collapse; the result ascends.
  EXPECT_EQ(parse_lsof_devtools_ports("node 1 d 1u IPv4 0 0t0 TCP *:9999 (LISTEN)\n"
                                      "node 1 d 1u IPv4 0 0t0 TCP *:9230 (LISTEN)\n"
                                      "chrome 2 d 1u IPv6 0 0t0 TCP [::1]:9230 (LISTEN)\n"
                                      "deno 3 d 1u IPv4 0 0t0 TCP 127.0.0.1:8000 (LISTEN)\n"),
            (std::vector<std::uint16_t>{8000, 9230}));
  // Empty output has not even a header to skip and gives no ports.
  EXPECT_EQ(parse_lsof_devtools_ports(""), std::vector<std::uint16_t>{});
}

TEST(ListenerPorts, MetroPagesAndSimulatorNames) {
  // One sign is enough, and the reactNative key counts even when its value is null. The
  // description must hold "React Native" with its space, and an array around a matching object is
  // not itself a target.
  EXPECT_TRUE(is_react_native_metro_target({{"reactNative", nullptr}}));
  EXPECT_TRUE(is_react_native_metro_target({{"devtoolsFrontendUrl", "/debugger-frontend/x"}}));
  EXPECT_TRUE(is_react_native_metro_target({{"webSocketDebuggerUrl", "ws://h/inspector/debug?x"}}));
  EXPECT_TRUE(is_react_native_metro_target({{"description", "My React Native App"}}));
  EXPECT_FALSE(is_react_native_metro_target({{"description", "ReactNative"}, {"type", "node"}}));
  EXPECT_FALSE(is_react_native_metro_target(Json::array({{{"reactNative", 1}}})));

  // The steps run in order: trim, cut the prefix "KelMora " once, then lower the case. So a second
  // space after the prefix stays, and a prefix already in lower case is not cut.
  EXPECT_EQ(normalized_device_name("  KelMora iPhone 16 "), "iphone 16");
  EXPECT_EQ(normalized_device_name("KelMora  X"), " x");
  EXPECT_EQ(normalized_device_name("kelmora X"), "kelmora x");

  struct Case {
    Json record;
    std::optional<std::string> name, device_type;
    bool matches;
  };
  const Json iphone = {{"deviceName", "KelMora iPhone 16"}};
  // Either the simulator's name or its device type may match, but as a whole: "iPhone 16 Pro" does
  // not match "iPhone 16". A record with a blank or absent device name fits any simulator, whereas
  // a named device matches nothing when the query has no names.
  const Case cases[] = {
      {iphone, "iPhone 16", std::nullopt, true},
      {iphone, "My phone", "iPhone 16", true},
      {iphone, "iPhone 16 Pro", "iPhone 16 Pro", false},
      {iphone, std::nullopt, std::nullopt, false},
      {{{"deviceName", " "}}, std::nullopt, std::nullopt, true},
      {Json::object(), "Anything", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kelmora::json::dump(c.record) + " " + c.name.value_or("-"));
    EXPECT_EQ(metro_target_matches_simulator(c.record, c.name, c.device_type), c.matches);
  }
}

// Builds one entry of a Metro target list. Without `fusebox` the capability is left out, not set
// to false, as on an older page.
Json metro_page(std::string id, std::string device, bool fusebox) {
  Json page = {{"id", id},
               {"title", "App " + id},
               {"deviceName", device},
               {"webSocketDebuggerUrl", "ws://127.0.0.1:8081/inspector/debug?device=d&page=" + id},
               {"reactNative", {{"logicalDeviceId", "d"}, {"capabilities", Json::object()}}}};
  if (fusebox) page["reactNative"]["capabilities"]["prefersFuseboxFrontend"] = true;
  return page;
}

// Keeps the order of the targets, so comparing these lists checks the order too.
std::vector<std::string> ids(const ExternalDevToolsTargets& found) {
  std::vector<std::string> out;
  for (const auto& target : found.targets) out.push_back(target.id);
  return out;
}

TEST(ListenerPorts, TargetsFromAnswers) {
  const ExternalTargetQuery query{std::string("http://127.0.0.1:4310"), std::nullopt, std::string("iPhone 16"),
                                  std::string("iPhone 16"), "U"};
  const Json chrome_page = {{"id", "P1"}, {"type", "page"}, {"url", "about:blank"}};
  std::map<std::uint16_t, PortAnswer> answers;
  // A Fusebox page and an older page of the same app: only the Fusebox page; the plain page after it.
  answers[8081] = PortAnswer(Json::array({metro_page("old", "KelMora iPhone 16", false),
                                          metro_page("1", "KelMora iPhone 16", true), chrome_page, chrome_page}));
  // Pages of other devices only: one warning, distinct names in order.
  answers[8082] = PortAnswer(Json::array({metro_page("2", "Pixel", true), metro_page("3", "iPad", true),
                                          metro_page("4", "Pixel", true)}));
  // A refused port adds neither a target nor a warning, since most of the ports tried have no
  // listener.
  answers[8083] = PortAnswer(error::Result<Json, std::string>(std::string("connection refused")));
  // An answer that is JSON but not an array earns a warning of its own.
  answers[9222] = PortAnswer(Json::object());
  // The entry without an id and the bare number are passed over silently; the good page beside
  // them still counts.
  answers[9229] = PortAnswer(Json::array({chrome_page, {{"url", "no id"}}, 7}));
  // An empty answer stands for a port that stayed silent. Such ports share one warning.
  answers[9230] = std::nullopt;
  answers[19001] = std::nullopt;

  const auto found = external_targets_from_answers(query, answers);
  // The port is part of the id. P1 is sent twice by 8081 and placed once, yet P1 from 9229 is a
  // target of its own.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"metro-8081-1", "cdp-8081-P1", "cdp-9229-P1"}));
  // Warnings follow the order of the ports, with the silent ones joined at the end. The refused
  // 8083 does not appear.
  EXPECT_EQ(found.warnings, (std::vector<std::string>{
                                "Metro on 127.0.0.1:8082 has React Native targets for Pixel, iPad, but none matched "
                                "simulator iPhone 16.",
                                "DevTools endpoint on 127.0.0.1:9222 did not return a target list.",
                                "DevTools endpoints on 127.0.0.1 did not answer in time: 9230, 19001.",
                            }));
  // The first 52 characters end just after "?ws", so the test fixes the page and the proxy path
  // but not the query that follows.
  EXPECT_EQ(found.targets[0].devtools_frontend_url.substr(0, 52), "/api/metro/8081/debugger-frontend/rn_fusebox.html?ws");

  // Without Fusebox pages every Metro page counts; without names the UDID is in the warning.
  const ExternalTargetQuery unknown{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "U"};
  // With no names to compare, page "b" is left out because it names a device, while "a" has a
  // blank name and "c" none, so both pass. "c" is a Metro page by its description alone.
  std::map<std::uint16_t, PortAnswer> older;
  older[8081] = PortAnswer(Json::array({metro_page("a", "", false), metro_page("b", "KelMora iPhone 16", false),
                                        {{"id", "c"}, {"description", "My React Native App"}}}));
  older[8082] = PortAnswer(Json::array({metro_page("x", "Pixel", false)}));
  const auto listed = external_targets_from_answers(unknown, older);
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"metro-8081-a", "metro-8081-c"}));
  // Leaving out "b" gives no warning for 8081, because other pages of that port matched.
  EXPECT_EQ(listed.warnings,
            std::vector<std::string>{"Metro on 127.0.0.1:8082 has React Native targets for Pixel, but none matched simulator U."});

  // A matched page whose id was placed already still counts as matched.
  std::map<std::uint16_t, PortAnswer> twice;
  // The second page is dropped for its repeated id. Were it not counted as matched, the port could
  // be reported as having no page for this simulator.
  twice[8081] = PortAnswer(Json::array({metro_page("1", "KelMora iPhone 16", true), metro_page("1", "KelMora iPhone 16", true)}));
  const auto once = external_targets_from_answers(query, twice);
  EXPECT_EQ(ids(once), std::vector<std::string>{"metro-8081-1"});
  EXPECT_TRUE(once.warnings.empty());
}

// A scripted world: target lists by port (ports absent answer "refused"; held ports never
// answer until released), an `lsof` outcome, and a deadline the test fires.
struct Scripted {
  // Guards the bookkeeping of the scripted fetch. The tests read the same fields without it, so
  // they must do so when no fetch is running.
  std::mutex mutex;
  std::map<std::uint16_t, Json> lists;
  std::map<std::uint16_t, std::string> failures;  // error texts in place of "refused"
  // A fetch for one of these ports parks its callback in `waiting` until the test calls it.
  std::set<std::uint16_t> held;
  std::vector<std::pair<std::uint16_t, JsonDone>> waiting;
  // Ports in the order they were asked, so entry n belongs to `limits` entry n + 1.
  std::vector<std::uint16_t> asked;
  // Handed over at once, unless `hold_lsof` is set; then the test passes its own result to
  // `lsof_done`.
  runtime::ChildRun lsof;
  std::vector<std::string> lsof_args;
  std::chrono::milliseconds lsof_timeout{0};
  runtime::ToolDone lsof_done;  // kept when `hold_lsof`
  bool hold_lsof = false;
  //! The time limits asked for, in order: the discovery's first, then one per port asked.
  std::vector<std::pair<std::chrono::steady_clock::duration, std::function<void()>>> limits;

  // `at` throws when the discovery set no deadline, so a missing timer fails the test.
  void fire_discovery_deadline() { limits.at(0).second(); }
  //! Fires the deadline of the `n`th port asked.
  void fire_port_deadline(std::size_t n) { limits.at(n + 1).second(); }

  // The callbacks hold a pointer to this object, which must outlive the tools and any run using
  // them. The registry may be null, as several tests pass it.
  DevToolsDiscoveryTools tools(std::shared_ptr<EndpointRegistry> endpoints) {
    DevToolsDiscoveryTools tools;
    tools.fetch_target_list = [this](std::uint16_t port, JsonDone done) {
      std::unique_lock lock(mutex);
      asked.push_back(port);
      if (held.count(port)) return void(waiting.emplace_back(port, std::move(done)));
      auto found = lists.find(port);
      auto failure = failures.find(port);
      // Released before the callback runs, because an answer can make the discovery ask the next
      // port on this same thread, and locking the mutex again would deadlock.
      lock.unlock();
      // A scripted failure goes before a list for the same port.
      if (failure != failures.end()) return done(failure->second);
      if (found == lists.end()) return done(std::string("Connection refused"));
      done(found->second);
    };
    tools.run_tool = [this](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                            runtime::ToolDone done) {
      EXPECT_EQ(program, "lsof");
      lsof_args = args;
      lsof_timeout = timeout;
      if (hold_lsof) return void(lsof_done = std::move(done));
      done(lsof);
    };
    // Nothing fires by itself: the delay and callback are only recorded, so the test decides when
    // time runs out.
    tools.after = [this](std::chrono::steady_clock::duration delay, std::function<void()> callback) {
      limits.emplace_back(delay, std::move(callback));
    };
    tools.endpoints = std::move(endpoints);
    return tools;
  }
};

// The run counts as exited with any status; a test that needs another ending overwrites `end`
// afterwards.
runtime::ChildRun exited(int status, std::string out) {
  runtime::ChildRun run;
  run.end = runtime::ChildRun::End::Exited;
  run.output.status = status;
  run.output.stdout_text = std::move(out);
  return run;
}

const ExternalTargetQuery kQuery{std::nullopt, std::nullopt, std::string("iPhone 16"), std::nullopt, "U"};

TEST(ListenerDiscovery, AsksSeedAndListenerPortsAndNotesEndpoints) {
  Scripted world;
  world.lists[9222] = Json::array({{{"id", "A"}}});
  world.lists[9333] = Json::array({{{"id", "B"}}});
  world.lists[8081] = Json::object();
  // 9222 is a seed port as well and must not be asked twice.
  world.lsof = exited(0, std::string(kHeader) + "node 5 d 1u IPv4 0 0t0 TCP 127.0.0.1:9333 (LISTEN)\n"
                                                "node 5 d 1u IPv4 0 0t0 TCP 127.0.0.1:9222 (LISTEN)\n");
  auto endpoints = std::make_shared<EndpointRegistry>();
  // A vector, so that a second report would show up as a second entry.
  std::vector<ExternalDevToolsTargets> results;
  discover_external_devtools_targets(world.tools(endpoints), kQuery,
                                     [&](ExternalDevToolsTargets found) { results.push_back(std::move(found)); });

  ASSERT_EQ(results.size(), 1u) << "every port answered: done without the deadline";
  EXPECT_EQ(ids(results[0]), (std::vector<std::string>{"cdp-9222-A", "cdp-9333-B"}));
  EXPECT_EQ(results[0].warnings, std::vector<std::string>{"DevTools endpoint on 127.0.0.1:8081 did not return a target list."});
  // Fifteen seed ports and 9333, the one new port from lsof. With the discovery's own deadline
  // that makes 17 time limits.
  EXPECT_EQ(world.asked.size(), 16u);
  EXPECT_EQ(world.lsof_args, (std::vector<std::string>{"-nP", "-iTCP", "-sTCP:LISTEN"}));
  EXPECT_EQ(world.lsof_timeout, std::chrono::milliseconds(500));
  ASSERT_EQ(world.limits.size(), 17u);
  EXPECT_EQ(world.limits[0].first, std::chrono::milliseconds(750));
  // A port's limit is checked as a range, above 600 and up to 650 ms. That keeps it below the 750
  // ms of the whole run, so a silent port settles and can be named before the run is cut off.
  for (std::size_t i = 1; i < world.limits.size(); ++i) {
    EXPECT_LE(world.limits[i].first, std::chrono::milliseconds(650));
    EXPECT_GT(world.limits[i].first, std::chrono::milliseconds(600));
  }
  // A port is noted when it answered with an array. 9229 refused and stays unknown.
  EXPECT_TRUE(endpoints->seen(9222));
  EXPECT_TRUE(endpoints->seen(9333));
  EXPECT_FALSE(endpoints->seen(8081)) << "an object is no target list";
  EXPECT_FALSE(endpoints->seen(9229));

  // All 17 deadlines fire after the report, and none may cause another.
  for (auto& [delay, fire] : world.limits) fire();
  EXPECT_EQ(results.size(), 1u);
}

TEST(ListenerDiscovery, FailedListenerToolLeavesTheSeedPorts) {
  for (auto end : {runtime::ChildRun::End::TimedOut, runtime::ChildRun::End::NotStarted, runtime::ChildRun::End::Exited}) {
    Scripted world;
    // The listing names 9333 in all three cases. It must be ignored even when lsof ran to its end,
    // because the status is 1.
    world.lsof = exited(1, std::string(kHeader) + "node 5 d 1u IPv4 0 0t0 TCP 127.0.0.1:9333 (LISTEN)\n");
    world.lsof.end = end;
    std::optional<ExternalDevToolsTargets> found;
    discover_external_devtools_targets(world.tools(nullptr), kQuery, [&](ExternalDevToolsTargets f) { found = f; });
    ASSERT_TRUE(found);
    // Refused seed ports leave no trace, so the result equals an empty one.
    EXPECT_EQ(*found, ExternalDevToolsTargets{});
    EXPECT_EQ(world.asked.size(), 15u);
  }
}

// The service's own tools keep every wait as it is, unless a test stretches them all (a loaded
// machine): the deadlines and the time a tool gets.
TEST(ListenerDiscovery, TheTestWaitScaleStretchesEveryWaitOfTheServicesTools) {
  struct Case {
    std::optional<std::string> scale;
    std::uint32_t factor;
  };
  // Text that is no number, and 0, fall back to 1; 1000 is held at 100.
  const Case cases[] = {{std::nullopt, 1}, {"not a number", 1}, {"0", 1}, {"10", 10}, {"1000", 100}};
  auto pool = std::make_shared<runtime::BlockingPool>(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale.value_or("unset"));
    env::Snapshot values;
    if (c.scale) values.emplace("KELMORA_TEST_DEVTOOLS_WAIT_SCALE", *c.scale);
    kelmora::testing::ScopedSettings settings(values);
    EXPECT_EQ(devtools_test_wait_scale(), c.factor);
    // Made while the settings are in force, since the deadlines stored in the tools already carry
    // the factor.
    auto tools = local_devtools_discovery_tools(pool, nullptr);
    EXPECT_EQ(tools.port_deadline, kDevToolsPortDeadline * c.factor);
    EXPECT_EQ(tools.discovery_deadline, kDevToolsDiscoveryDeadline * c.factor);
  }
  // A tool given 40 ms that takes 200 ms: cut off, unless the scale gives it 4 s.
  for (auto [scale, end] : {std::pair{"1", runtime::ChildRun::End::TimedOut}, std::pair{"100", runtime::ChildRun::End::Exited}}) {
    SCOPED_TRACE(scale);
    kelmora::testing::ScopedSettings settings(env::Snapshot{{"KELMORA_TEST_DEVTOOLS_WAIT_SCALE", scale}});
    auto tools = local_devtools_discovery_tools(pool, nullptr);
    std::promise<runtime::ChildRun::End> ended;
    // The caller passes 40 ms in both rounds, so the stretching has to happen inside the tool.
    tools.run_tool("sleep", {"0.2"}, std::chrono::milliseconds(40), [&](runtime::ChildRun run) { ended.set_value(run.end); });
    // Blocks until the callback has run, which keeps the promise it refers to alive long enough.
    EXPECT_EQ(ended.get_future().get(), end);
  }
}

TEST(ListenerDiscovery, PortDeadlinesKeepAnswersAndNameSilentPorts) {
  Scripted world;
  world.lists[9229] = Json::array({{{"id", "N"}}});
  // The joined text begins with a timeout although a later address refused. That is enough to
  // count the port as silent, not as refused.
  world.failures[9222] = "Timed out reading DevTools /json/list.; Timed out reading DevTools /json.; "
                         "Unable to connect to DevTools endpoint at [::1]:9222: Connection refused; ...";
  world.held = {19001, 9230};
  world.hold_lsof = true;
  auto endpoints = std::make_shared<EndpointRegistry>();
  std::vector<ExternalDevToolsTargets> results;
  discover_external_devtools_targets(world.tools(endpoints), kQuery,
                                     [&](ExternalDevToolsTargets found) { results.push_back(std::move(found)); });
  // The seed ports are asked while lsof runs.
  EXPECT_EQ(world.asked.size(), 15u);
  // lsof ends late and adds 9444, which is asked at once and refused. Just the two held ports are
  // then still open.
  world.lsof_done(exited(0, std::string(kHeader) + "node 5 d 1u IPv4 0 0t0 TCP *:9444 (LISTEN)\n"));
  ASSERT_EQ(world.asked.size(), 16u);
  EXPECT_EQ(world.asked.back(), 9444);
  EXPECT_TRUE(results.empty());

  // Each silent port's own deadline; a deadline of a port that answered changes nothing.
  for (std::size_t n = 0; n < world.asked.size(); ++n)
    if (world.asked[n] == 9230) world.fire_port_deadline(n);
  world.fire_port_deadline(0);
  EXPECT_TRUE(results.empty());
  for (std::size_t n = 0; n < world.asked.size(); ++n)
    if (world.asked[n] == 19001) world.fire_port_deadline(n);
  ASSERT_EQ(results.size(), 1u) << "every port settled: done before the discovery's deadline";
  EXPECT_EQ(ids(results[0]), std::vector<std::string>{"cdp-9229-N"});
  // 9222, which failed inside the client, is sorted in with the two ports whose deadlines fired.
  EXPECT_EQ(results[0].warnings,
            std::vector<std::string>{"DevTools endpoints on 127.0.0.1 did not answer in time: 9222, 9230, 19001."})
      << "a port that timed out inside the client is silent too";
  EXPECT_TRUE(endpoints->seen(9229));

  // Late answers change nothing.
  for (auto& [port, done] : world.waiting) done(Json::array({{{"id", "late"}}}));
  world.fire_discovery_deadline();
  EXPECT_EQ(results.size(), 1u);
  // The late answer was a proper list, but the port had been given up and is not noted.
  EXPECT_FALSE(endpoints->seen(9230));
}

TEST(ListenerDiscovery, DeadlineBeforeTheListenerToolEnds) {
  Scripted world;
  world.lists[9222] = Json::array({{{"id", "A"}}});
  world.hold_lsof = true;
  std::vector<ExternalDevToolsTargets> results;
  discover_external_devtools_targets(world.tools(nullptr), kQuery,
                                     [&](ExternalDevToolsTargets found) { results.push_back(std::move(found)); });
  EXPECT_TRUE(results.empty()) << "the listener ports are still awaited";
  // All seed ports have answered by now, so the deadline alone ends the run, with what was found
  // so far.
  world.fire_discovery_deadline();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(ids(results[0]), std::vector<std::string>{"cdp-9222-A"});
  // No port was silent, and the unfinished lsof run gets no warning.
  EXPECT_TRUE(results[0].warnings.empty());
  world.lsof_done(exited(0, std::string(kHeader) + "node 5 d 1u IPv4 0 0t0 TCP *:9444 (LISTEN)\n"));
  // 9444 comes after the report and is not asked: the count stays at the fifteen seed ports.
  EXPECT_EQ(world.asked.size(), 15u);
  EXPECT_EQ(results.size(), 1u);
}

// Target lists asked for while a run goes join it, whatever their simulator; each gets targets
// built for its own query. At most the limit of requests is in flight, and ports still waiting
// when their run ends are never asked.
TEST(SharedDevToolsDiscovery, ConcurrentListsShareOneRunWithinTheProbeLimit) {
  Scripted world;
  // Holding the seed ports keeps each request in flight until the test answers it, which makes the
  // limit visible.
  world.held.insert(kSeedDevToolsPorts.begin(), kSeedDevToolsPorts.end());
  world.hold_lsof = true;
  int lsof_runs = 0;
  auto tools = world.tools(nullptr);
  // The capture copies the scripted tool before the assignment replaces it; the wrapper counts the
  // call and passes it on.
  tools.run_tool = [&, run = tools.run_tool](std::string program, std::vector<std::string> args,
                                             std::chrono::milliseconds timeout, runtime::ToolDone done) {
    ++lsof_runs;
    run(std::move(program), std::move(args), timeout, std::move(done));
  };
  auto shared = SharedDevToolsDiscovery::create(tools, 4);
  std::vector<ExternalDevToolsTargets> results;
  auto collect = [&](ExternalDevToolsTargets found) { results.push_back(std::move(found)); };
  const ExternalTargetQuery other{std::nullopt, std::nullopt, std::string("iPad"), std::nullopt, "V"};
  shared->discover(kQuery, collect);
  shared->discover(kQuery, collect);
  shared->discover(other, collect);
  EXPECT_EQ(shared->runs(), 1u);
  EXPECT_EQ(lsof_runs, 1);
  EXPECT_EQ(world.asked.size(), 4u);
  // A header without rows adds no ports, so the run is left with the fifteen seed ports.
  world.lsof_done(exited(0, std::string(kHeader)));

  std::size_t most = 0;
  while (!world.waiting.empty()) {
    // Measured before each answer, while the requests are still open.
    most = std::max(most, shared->probes_in_flight());
    // Taken out of the list before it is called, because the answer frees a place and the next
    // held port is then appended to this same vector.
    auto [port, done] = std::move(world.waiting.front());
    world.waiting.erase(world.waiting.begin());
    done(Json::array({{{"id", "P" + std::to_string(port)}}}));
  }
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(shared->probes_in_flight(), 0u);
  EXPECT_EQ(world.asked.size(), 15u) << "each port asked once for all three";
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(ids(results[0]).size(), 15u);
  // Both simulators get the same ids from the shared answers; the difference is the UDID in the
  // socket URLs.
  EXPECT_EQ(ids(results[0]), ids(results[2]));
  EXPECT_NE(results[0].targets[0].web_socket_debugger_url.find("/api/simulators/U/"), std::string::npos);
  EXPECT_NE(results[2].targets[0].web_socket_debugger_url.find("/api/simulators/V/"), std::string::npos);

  // Once reported, the next list starts a run of its own; it ends at its deadline with ports
  // still waiting for a place, which are then never asked.
  shared->discover(kQuery, collect);
  EXPECT_EQ(shared->runs(), 2u);
  // Fifteen from the first run and the four the limit admits from the second.
  EXPECT_EQ(world.asked.size(), 19u);
  // Works on a copy, so a callback that sets another limit could not upset the loop. The 750 ms
  // entry of the first run fires again too, and the count of four shows it does nothing.
  for (auto& [delay, fire] : std::vector(world.limits))
    if (delay == std::chrono::milliseconds(750)) fire();
  ASSERT_EQ(results.size(), 4u);
  // The four open requests are detached first and then refused. This frees their places, yet no
  // further port is asked, as the run has ended.
  for (auto& [port, done] : std::exchange(world.waiting, {})) done(std::string("Connection refused"));
  EXPECT_EQ(world.asked.size(), 19u);
  EXPECT_EQ(shared->probes_in_flight(), 0u);
}

}  // namespace
}  // namespace kelmora::devtools
