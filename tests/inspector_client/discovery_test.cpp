/*
 * Tests how an inspector session is found for one simulator: first among agents connected to the
 * hub, then in the published registry, then by probing a fixed port range and finally the
 * simulator's own listener ports. The phases reach the outside through the callbacks of
 * InspectorDiscovery, which World replaces with scripted answers that complete at once and record
 * what was asked. A phase that finds a session ends the search; otherwise its notes become one
 * part of the final error, so many cases compare whole messages. The first tests cover the
 * parsing, scoring and conversion helpers alone, and the last runs the real tools against live
 * agent processes.
 */
#include "inspector_client/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "api/routes/inspector_bindings.hpp"
#include "inspector_client/inspector_peer.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::inspector_client {

using api::routes::AppState;
using api::routes::inspector_discovery;
using foreground::ToolDone;

namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Contains;
using ::testing::Not;
using kelmora::testing::HasError;
using Transport = InspectorSessionTransport;

// The expected messages below spell this id out as literal text, so the two must change together.
constexpr std::string_view kUdid = "0A1B2C3D-SIM";

// ---- pure parts --------------------------------------------------------------------------

TEST(LsofLine, ListenersAndTheLinesThatAreNot) {
  using Listener = std::optional<std::pair<std::int64_t, std::uint16_t>>;
  struct Case {
    std::string_view line;
    Listener expected;
  };
  // The process id is the second column and the port follows the last colon of the address, which
  // is how [::1]:8081 gives 8081. A leading plus or minus is accepted in the id. The address comes
  // after the first TCP, so trailing text naming port 99 is ignored. A port of 70000 does not fit
  // 16 bits and a twenty-digit id does not fit 64, so both lines are rejected.
  for (const auto& c : {
           Case{"node    4242 me   23u  IPv4 0x1  0t0  TCP 127.0.0.1:8081 (LISTEN)", std::pair{4242, 8081}},
           Case{"Fixture 4242 me   23u  IPv4 0x1  0t0  TCP *:8081 (LISTEN)", std::pair{4242, 8081}},
           Case{"Fixture 4242 me   23u  IPv6 0x1  0t0  TCP [::1]:8081 (LISTEN)", std::pair{4242, 8081}},
           Case{"  a\t+17  x TCP 127.0.0.1:+80 (LISTEN)", std::pair{17, 80}},
           Case{"a -17 x TCP 10.0.0.1:80 (LISTEN) TCP 1.2.3.4:99", std::pair{-17, 80}},
           Case{"a 17 x TCP 8081 (LISTEN)", std::pair{17, 8081}},  // no ":": the whole address
           Case{"node 4242 me 23u IPv4 0x1 0t0 TCP 127.0.0.1:8081 (ESTABLISHED)", std::nullopt},
           Case{"node 4242 me 23u IPv4 0x1 0t0 UDP 127.0.0.1:8081 (LISTEN)", std::nullopt},
           Case{"node pid me 23u IPv4 0x1 0t0 TCP 127.0.0.1:8081 (LISTEN)", std::nullopt},
           Case{"node 4242 me 23u IPv4 0x1 0t0 TCP 127.0.0.1:8081x (LISTEN)", std::nullopt},
           Case{"node 4242 me 23u IPv4 0x1 0t0 TCP 127.0.0.1:70000 (LISTEN)", std::nullopt},
           Case{"node 99999999999999999999 TCP 127.0.0.1:80 (LISTEN)", std::nullopt},
           Case{"COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME", std::nullopt},
           Case{" (LISTEN)", std::nullopt},
       }) {
    EXPECT_EQ(parse_lsof_tcp_listener(c.line), c.expected) << c.line;
  }
}

// The process id serves only to tell sessions apart in the results; the transport stays at its
// default.
InspectorSession with_sources(std::vector<std::string> sources, std::int64_t pid) {
  return InspectorSession{std::move(sources), {}, Json::object(), pid};
}

TEST(InspectorSessionScore, MostSpecificSourceWinsAndTheEarlierAmongEquals) {
  struct Case {
    std::vector<std::string> sources;
    int score;
  };
  // A lower score is better, and the best source in the list decides wherever it stands: swiftui
  // with flutter scores 1 for flutter. Unknown sources and an empty list share the worst score, 5.
  for (const auto& c : {Case{{"in-app-inspector", "react-native"}, 0}, Case{{"swiftui", "flutter"}, 1},
                        Case{{"tesselweaver"}, 2}, Case{{"in-app-inspector", "swiftui"}, 3}, Case{{"in-app-inspector"}, 4},
                        Case{{"native-ax", "uikit"}, 5}, Case{{}, 5}}) {
    EXPECT_EQ(inspector_session_score(with_sources(c.sources, 1)), c.score) << ::testing::PrintToString(c.sources);
  }
  // Processes 3 and 4 both score 0, so the earlier one is chosen even though worse candidates come
  // before it.
  auto best = best_inspector_session({with_sources({"in-app-inspector"}, 1), with_sources({"swiftui"}, 2),
                                      with_sources({"react-native"}, 3), with_sources({"react-native"}, 4)});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->process_identifier, 3);
  EXPECT_FALSE(best_inspector_session({}));
  // Sources from an info: React Native and UIKit together score 0; a SwiftUI source alone 3.
  auto both = inspector_available_sources(kelmora::json::parse_nlohmann(R"({"uikit":{"available":true},"reactNative":{"available":true}})"));
  // An available UIKit is reported as the generic "in-app-inspector", and the more specific source
  // is listed first.
  EXPECT_THAT(both, ElementsAre("react-native", "in-app-inspector"));
  EXPECT_EQ(inspector_session_score(with_sources(both, 1)), 0);
  auto swift = inspector_available_sources(kelmora::json::parse_nlohmann(R"({"source":"swiftui"})"));
  EXPECT_THAT(swift, ElementsAre("swiftui", "in-app-inspector"));
  EXPECT_EQ(inspector_session_score(with_sources(swift, 1)), 3);
}

TEST(InspectorSessionFromPublished, RemoteTransportAndSourcesFromTheInfo) {
  inspector::PublishedInspector entry;
  entry.access_token = "token-a";
  entry.available_sources = {"in-app-inspector", "flutter", "react-native", "flutter"};
  entry.service_id = "812:4310";
  entry.info = kelmora::json::parse_nlohmann(R"({"reactNative":{"available":true},"bundleName":"Shop"})");
  entry.process_identifier = 4242;
  entry.server_url = "http://127.0.0.1:4310";
  entry.updated_at_unix_ms = 7;
  auto session = inspector_session_from_published(entry);
  // Sources from the info come first, then those of the entry that are not yet listed. The
  // repeated flutter is dropped, and so is the entry's generic source when specific ones are
  // known.
  EXPECT_THAT(session.available_sources, ElementsAre("react-native", "flutter"));
  EXPECT_EQ(session.transport, (Transport{Transport::RemoteWebSocket{"http://127.0.0.1:4310", "token-a"}}));
  EXPECT_EQ(session.transport.label(), "remote-websocket");
  EXPECT_EQ(session.info, entry.info);
  EXPECT_EQ(session.process_identifier, 4242);
  // With a UIKit-only info the entry's own "in-app-inspector" does not matter either way.
  entry.info = Json::object();
  entry.available_sources = {"in-app-inspector"};
  // With nothing more specific to go on, the generic source is kept, so the session does not end
  // up with an empty list.
  EXPECT_THAT(inspector_session_from_published(entry).available_sources, ElementsAre("in-app-inspector"));
}

// ---- discovery over a scripted world -----------------------------------------------------

//! What the phases see: processes and their command lines, the hub, the registry, port agents
//! and `lsof`; and what they asked for.
struct World {
  // The process in front, or nothing when it is unknown. With a value, agents of other processes
  // are passed over as background; without one, each agent's command line decides whether it
  // belongs to the simulator.
  std::optional<std::int64_t> front;
  std::vector<inspector::ConnectedInspector> hub;
  std::vector<inspector::PublishedInspector> registry;
  std::set<std::int64_t> unreachable;        //!< published agents whose ping fails
  std::map<std::uint16_t, Json> port_infos;  //!< getInfo answers; other ports refuse
  std::map<std::int64_t, std::string> commands;  //!< `ps` output; others are not running
  runtime::ChildRun lsof;
  // Ports in the order they were probed, across all searches on this World. Tests clear it between
  // searches to look at one alone.
  std::vector<std::uint16_t> probed;
  // One line per ping, as method, parameters and process id, for example "Runtime.ping null 6".
  // Failed pings are recorded too.
  std::vector<std::string> pings;

  // By default `lsof` fails with status 1, so there are no listener ports unless a test sets
  // status 0 and supplies output.
  World() {
    lsof.end = runtime::ChildRun::End::Exited;
    lsof.output.status = 1;
  }

  // Membership is read from the command line, so a path through this device's data folder is what
  // makes the process the simulator's.
  void simulator_process(std::int64_t pid) { commands[pid] = "/sim/Devices/" + std::string(kUdid) + "/data/App.app/App"; }
  void other_process(std::int64_t pid) { commands[pid] = "/sim/Devices/OTHER/data/App.app/App"; }

  // The callbacks capture this World by pointer, so it must outlive each search. They answer
  // before returning, which makes the scripted searches run on the calling thread and read the
  // fields as they stand at that moment.
  InspectorDiscovery discovery() {
    InspectorDiscovery d;
    d.frontmost = [this](const std::string&, FrontmostProcessDone done) { done(front); };
    d.connected = [this] { return hub; };
    d.published = [this](PublishedInspectorsDone done) { done(registry); };
    d.query = [this](const InspectorSession& session, std::string method, Json params, InspectorQueryDone done) {
      // Recorded before the reachability check, so an agent that refuses still shows up among the
      // pings.
      pings.push_back(method + " " + kelmora::json::dump(params) + " " + std::to_string(session.process_identifier));
      if (unreachable.contains(session.process_identifier)) return done(std::string("refused"));
      done(Json::object());
    };
    d.query_port = [this](std::uint16_t port, std::string method, Json, InspectorQueryDone done) {
      EXPECT_EQ(method, "Inspector.getInfo");
      probed.push_back(port);
      auto it = port_infos.find(port);
      // An unlisted port answers with a refusal whose wording the expected port message quotes.
      if (it == port_infos.end())
        return done("Unable to connect to in-app inspector at 127.0.0.1:" + std::to_string(port) + ": Connection refused");
      done(it->second);
    };
    d.run_tool = [this](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                        ToolDone done) {
      runtime::ChildRun run;
      run.end = runtime::ChildRun::End::Exited;
      if (program == "/bin/ps") {
        EXPECT_EQ(timeout, std::chrono::seconds(1));
        // "-p PID -o command=", or "-p PID,PID… -o pid=,command=" with a line for each that runs;
        // status 1 when any id has no process, as `ps` ends.
        const bool listing = args.at(3) == "pid=,command=";
        run.output.status = 0;
        std::istringstream ids(args.at(1));
        for (std::string id; std::getline(ids, id, ',');) {
          auto it = commands.find(std::stoll(id));
          if (it == commands.end()) {
            // A process that is not running sets the status to 1, yet the lines for the others are
            // still printed, so a caller cannot discard the output on a failing status.
            run.output.status = 1;
            continue;
          }
          run.output.stdout_text += (listing ? "   " + id + " " : "") + it->second + "\n";
        }
        return done(run);
      }
      // Anything other than `ps` must be `lsof`, with exactly these arguments and a two-second
      // limit.
      EXPECT_EQ(program, "/usr/sbin/lsof");
      EXPECT_THAT(args, ElementsAre("-nP", "-iTCP", "-sTCP:LISTEN"));
      EXPECT_EQ(timeout, std::chrono::seconds(2));
      done(lsof);
    };
    return d;
  }

  // Runs the full search and turns its callback into a return value. The callback has to be called
  // exactly once: without a call get() would block for ever, and a second set_value would throw.
  error::Result<InspectorSession, std::string> discover() {
    std::promise<error::Result<InspectorSession, std::string>> answer;
    inspector_session_for_discovery(discovery(), std::string(kUdid),
                                    [&](error::Result<InspectorSession, std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }
};

// Both ends are included, which makes 33 ports. The counter is wider than a port number, so the
// narrowing is explicit.
std::vector<std::uint16_t> fixed_ports() {
  std::vector<std::uint16_t> out;
  for (unsigned p = 47370; p <= 47402; ++p) out.push_back(static_cast<std::uint16_t>(p));
  return out;
}

// The three parts of the error for a place where nothing was seen at all. A place that held agents
// which did not fit says "matched" in place of "found" and lists them.
const std::string kNoHub = "No connected WebSocket inspector found for simulator 0A1B2C3D-SIM.";
const std::string kNoRegistry = "No published app inspector found for simulator 0A1B2C3D-SIM.";
const std::string kNoPorts =
    "No in-app inspector found for simulator 0A1B2C3D-SIM on ports 47370-47402 or simulator-local listener ports. "
    "First probe error: 47370: Unable to connect to in-app inspector at 127.0.0.1:47370: Connection refused";

TEST(InspectorDiscovery, NothingAnywhereSaysSoForEachPlace) {
  World world;
  // The parts are joined by single spaces in the order the phases ran.
  EXPECT_THAT(world.discover(), HasError(kNoHub + " " + kNoRegistry + " " + kNoPorts));
  EXPECT_EQ(world.probed, fixed_ports());
}

TEST(InspectorDiscovery, HubAgentsOfOtherSimulatorsOrInTheBackgroundAreListed) {
  World world;
  world.simulator_process(200);
  world.other_process(300);
  world.hub = {{300, Json::object()}, {200, kelmora::json::parse_nlohmann(R"({"uikit":{"available":true}})")}};
  // Process 200 belongs to the simulator, but 100 is in front, so it is listed as background just
  // like 300.
  world.front = 100;
  auto missed = world.discover();
  ASSERT_FALSE(missed.ok());
  EXPECT_THAT(missed.error(), ::testing::StartsWith("No connected WebSocket inspector matched simulator 0A1B2C3D-SIM. "
                                                    "Found inspectors for background process 300, background process "
                                                    "200. " + kNoRegistry + " No in-app inspector"));
  // With no process in front the command lines decide: 300 runs from another device's folder, so
  // 200 is chosen although it comes second.
  world.front.reset();
  world.probed.clear();
  auto found = world.discover();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->process_identifier, 200);
  EXPECT_EQ(found->transport, Transport{Transport::WebSocket{}});
  EXPECT_THAT(found->available_sources, ElementsAre("in-app-inspector"));
  world.front = 200;
  // An unsuitable agent ahead of the right one must not stop the walk.
  world.hub.insert(world.hub.begin(), {300, Json::object()});
  EXPECT_EQ(world.discover()->process_identifier, 200);
  EXPECT_TRUE(world.probed.empty());  // the hub phase ended discovery each time it found one
}

TEST(InspectorDiscovery, ManyAgentsPassedOverAtOnceDoNotDeepenTheStack) {
  // Agents in the background are passed over without waiting for anything; a local process can
  // register any number of them, and each must not cost a stack frame of the walk.
  World world;
  world.front = 1;
  world.simulator_process(1);
  // Adds 99'998 agents that are passed over, then the wanted one at the very end, so the walk has
  // to go through all of them.
  for (std::int64_t pid = 2; pid < 100'000; ++pid) world.hub.push_back({pid, Json::object()});
  world.hub.push_back({1, Json::object()});
  auto found = world.discover();
  // The error would list every agent passed over, so only its first 200 characters are printed.
  ASSERT_TRUE(found.ok()) << found.error().substr(0, 200);
  EXPECT_EQ(found->process_identifier, 1);
}

TEST(InspectorDiscovery, WithNoProcessInFrontTheMostSpecificAgentWins) {
  World world;
  world.simulator_process(1);
  world.simulator_process(2);
  // Both processes belong to the simulator, so the score decides: UIKit alone gives 4 and React
  // Native 0, which beats the earlier position of process 1.
  world.hub = {{1, kelmora::json::parse_nlohmann(R"({"uikit":{"available":true}})")}, {2, kelmora::json::parse_nlohmann(R"({"reactNative":{"available":true}})")}};
  EXPECT_EQ(world.discover()->process_identifier, 2);
}

TEST(InspectorDiscovery, RegistryEntriesArePingedAndTheUnreachableListed) {
  World world;
  world.simulator_process(6);
  world.simulator_process(7);
  world.other_process(5);
  // The token is derived from the process id, so the expected "t7" below shows that the session
  // carries the token of the entry it was built from.
  auto entry = [](std::int64_t pid, std::string url) {
    inspector::PublishedInspector e;
    e.access_token = "t" + std::to_string(pid);
    e.info = kelmora::json::parse_nlohmann(R"({"reactNative":{"available":true}})");
    e.process_identifier = pid;
    e.server_url = std::move(url);
    return e;
  };
  world.registry = {entry(5, "http://a:1"), entry(6, "http://b:2"), entry(9, "http://c:3")};
  world.unreachable = {6};
  // With 6 in front, entries 5 and 9 are passed over without a ping. Entry 6 is pinged, refuses,
  // and is listed as unreachable.
  world.front = 6;
  auto missed = world.discover();
  ASSERT_FALSE(missed.ok());
  EXPECT_EQ(missed.error(), kNoHub +
                                " No published app inspector matched simulator 0A1B2C3D-SIM. Found inspectors for "
                                "background registry process 5, unreachable registry process 6, background registry "
                                "process 9. " + kNoPorts);
  EXPECT_THAT(world.pings, ElementsAre("Runtime.ping null 6"));
  // Now membership decides: 5 belongs to another device and 9 is not running, so neither is
  // pinged. Entry 6 refuses once more and the new entry 7 answers. The pings add up over both
  // searches, hence 6 twice.
  world.front.reset();
  world.registry.push_back(entry(7, "http://d:4"));
  auto found = world.discover();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->transport, (Transport{Transport::RemoteWebSocket{"http://d:4", "t7"}}));
  EXPECT_THAT(world.pings, ElementsAre("Runtime.ping null 6", "Runtime.ping null 6", "Runtime.ping null 7"));
}

TEST(InspectorDiscovery, PortProbesThenTheSimulatorsOtherListenerPorts) {
  World world;
  world.simulator_process(40);
  world.simulator_process(41);
  world.other_process(50);
  // A fraction or a string is not taken as a process identifier and counts as a probe error. Zero
  // is a valid integer and 50 a real process, but neither belongs to this simulator, so those two
  // are noted as found and unsuitable.
  world.port_infos[47380] = kelmora::json::parse_nlohmann(R"({"processIdentifier":12.5})");
  world.port_infos[47381] = kelmora::json::parse_nlohmann(R"({"processIdentifier":"12"})");
  world.port_infos[47382] = kelmora::json::parse_nlohmann(R"({"processIdentifier":0})");
  world.port_infos[47383] = kelmora::json::parse_nlohmann(R"({"processIdentifier":50})");
  world.port_infos[9001] = kelmora::json::parse_nlohmann(R"({"processIdentifier":41,"uikit":{"available":true}})");
  world.port_infos[9002] = kelmora::json::parse_nlohmann(R"({"processIdentifier":41,"reactNative":{"available":true}})");
  world.lsof.output.status = 0;
  // Carriage returns at the line ends must not hide a listener, and port 9001 appears for both
  // IPv4 and IPv6 but is to be probed once.
  world.lsof.output.stdout_text =
      "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\r\n"
      "App 40 me 3u IPv4 1 0t0 TCP 127.0.0.1:47380 (LISTEN)\r\n"  // in the fixed range: probed there already
      "App 41 me 4u IPv4 1 0t0 TCP 127.0.0.1:9001 (LISTEN)\n"
      "Other 50 me 4u IPv4 1 0t0 TCP 127.0.0.1:9500 (LISTEN)\n"  // not of this simulator: never probed
      "App 41 me 5u IPv6 1 0t0 TCP [::1]:9001 (LISTEN)\n"
      "App 41 me 6u IPv4 1 0t0 TCP *:9002 (LISTEN)\n";
  auto found = world.discover();
  ASSERT_TRUE(found.ok()) << found.error();
  // Both 9001 and 9002 answer for process 41. The phase compares them and does not stop at the
  // first: UIKit scores 4, React Native 0, so 9002 wins.
  EXPECT_EQ(found->transport, Transport{Transport::TcpNdjson{9002}});
  EXPECT_EQ(found->process_identifier, 41);
  EXPECT_THAT(found->available_sources, ElementsAre("react-native"));
  auto expected = fixed_ports();
  expected.insert(expected.end(), {9001, 9002});
  EXPECT_EQ(world.probed, expected);

  // Without the listeners: what the probes noted.
  world.lsof.output.status = 1;
  // The `lsof` text is still there but goes unused because of the failing status. Process 40 is in
  // front, so the agents found are worded as background.
  world.front = 40;
  world.probed.clear();
  auto missed = world.discover();
  ASSERT_FALSE(missed.ok());
  // Once any agent has been found, the message lists those and leaves out the probe errors, so
  // 47380 and 47381 do not appear.
  EXPECT_EQ(missed.error(), kNoHub + " " + kNoRegistry +
                                " No in-app inspector matched simulator 0A1B2C3D-SIM. Found inspectors on 47382: "
                                "background process 0, 47383: background process 50.");
  // Without a process in front, nothing can be called background, and the same agents are listed
  // as plain processes.
  world.front.reset();
  EXPECT_THAT(world.discover().error(), ::testing::EndsWith("Found inspectors on 47382: process 0, 47383: process 50."));
}

TEST(InspectorDiscovery, ProbeErrorsNameThePortAndTheListenerDiscovery) {
  World world;
  world.port_infos[47370] = kelmora::json::parse_nlohmann(R"({"bundleName":"x"})");
  auto notes = std::make_shared<PortProbeNotes>();
  std::promise<std::optional<InspectorSession>> answer;
  // Calls the port phase directly with two ports and no process in front. The notes are shared
  // with the search, which adds one error per failed port in probing order.
  find_inspector_session_on_ports(world.discovery(), std::string(kUdid), {47370, 47371}, std::nullopt, notes,
                                  [&](std::optional<InspectorSession> s) { answer.set_value(std::move(s)); });
  EXPECT_FALSE(answer.get_future().get());
  EXPECT_THAT(notes->probe_errors,
              ElementsAre("47370: Inspector agent did not report a process identifier.",
                          "47371: Unable to connect to in-app inspector at 127.0.0.1:47371: Connection refused"));
  // Only the first probe error is quoted; the refusals of the other ports are left out to keep the
  // message short.
  EXPECT_EQ(world.discover().error(),
            kNoHub + " " + kNoRegistry +
                " No in-app inspector found for simulator 0A1B2C3D-SIM on ports 47370-47402 or simulator-local listener "
                "ports. First probe error: 47370: Inspector agent did not report a process identifier.");
}

// The search of a DevTools target socket: one named process, the hub and then the ports; the
// registry is not asked and nothing asks which app is in front.
TEST(InspectorSessionForProcess, HubThenPortsForTheNamedProcessOnly) {
  World world;
  world.simulator_process(200);
  world.simulator_process(41);
  world.other_process(300);
  world.hub = {{300, Json::object()}, {200, kelmora::json::parse_nlohmann(R"({"reactNative":{"available":true}})")}};
  inspector::PublishedInspector published;
  published.process_identifier = 41;
  published.server_url = "http://127.0.0.1:4310";
  world.registry = {published};
  world.port_infos[47375] = kelmora::json::parse_nlohmann(R"({"processIdentifier":41,"uikit":{"available":true}})");
  world.front = 300;  // not consulted
  // The wanted process id is passed in by the caller and takes the place that the process in front
  // has in the general search.
  auto search = [&](std::int64_t pid) {
    std::promise<error::Result<InspectorSession, std::string>> answer;
    inspector_session_for_process(world.discovery(), std::string(kUdid), pid,
                                  [&](error::Result<InspectorSession, std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };

  // Agent 300 is passed over and 200 is found in the hub, so no port is probed.
  auto hub = search(200);
  ASSERT_TRUE(hub.ok()) << hub.error();
  EXPECT_EQ(hub->transport, Transport{Transport::WebSocket{}});
  EXPECT_THAT(hub->available_sources, ElementsAre("react-native"));
  EXPECT_TRUE(world.probed.empty());

  // Process 41 is in the registry as well, but the result comes from port 47375, which shows that
  // the registry was not consulted.
  auto port = search(41);
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_EQ(port->transport, Transport{Transport::TcpNdjson{47375}});
  EXPECT_EQ(port->process_identifier, 41);

  world.hub.push_back({300, Json::object()});
  // Process 200 now runs from another device's folder. It is the named process, so it is listed
  // without "background", yet it fails the membership check. The two hub entries of 300 are each
  // listed.
  world.other_process(200);
  world.probed.clear();
  EXPECT_THAT(search(200),
              HasError("No connected WebSocket inspector matched simulator 0A1B2C3D-SIM. Found inspectors for "
                       "background process 300, process 200, background process 300. No in-app inspector matched "
                       "simulator 0A1B2C3D-SIM. Found inspectors on 47375: background process 41."));
  EXPECT_EQ(world.probed, fixed_ports());  // lsof failed: no listener ports

  world.hub.clear();
  world.port_infos.clear();
  // With nothing seen anywhere the wording returns to "found", and there is no sentence about the
  // registry.
  EXPECT_THAT(search(41), HasError(kNoHub + " " + kNoPorts));
  EXPECT_TRUE(world.pings.empty());
}

TEST(ListenerDiscovery, ToolFailuresInTheirOwnWords) {
  struct Case {
    runtime::ChildRun::End end;
    int status;
    std::string start_error;
    std::string expected;
  };
  // A non-zero exit, a timeout and a failure to start each have their own message. How the run
  // ended decides first: the timed-out case has status 0 and is still an error.
  for (const auto& c : {
           Case{runtime::ChildRun::End::Exited, 1, "",
                "`lsof` exited with status exit status: 1, while discovering simulator listener ports."},
           Case{runtime::ChildRun::End::TimedOut, 0, "", "Timed out discovering simulator listener ports."},
           Case{runtime::ChildRun::End::NotStarted, 0, "No such file or directory",
                "Unable to discover simulator listener ports: No such file or directory"},
       }) {
    World world;
    world.lsof.end = c.end;
    world.lsof.output.status = c.status;
    world.lsof.start_error = c.start_error;
    std::promise<error::Result<std::vector<std::uint16_t>, std::string>> answer;
    discover_simulator_listener_ports(world.discovery().run_tool, std::string(kUdid),
                                      [&](auto ports) { answer.set_value(std::move(ports)); });
    EXPECT_THAT(answer.get_future().get(), HasError(c.expected));
  }
}

TEST(InspectorDiscovery, OnlyProcessesRunningFromTheDeviceDataFolderAreTheSimulators) {
  const std::string udid(kUdid);
  struct Case {
    std::string command;
    bool inside;
  };
  // What counts is the path piece /Devices/<id>/data/, anywhere on the command line: it may be an
  // argument, as for launchd_sim. The id alone is not enough, since host tools carry it too, and
  // the id with an X appended is a different folder.
  for (const auto& c : {
           Case{"/Users/me/Library/Developer/CoreSimulator/Devices/" + udid + "/data/Containers/Bundle/Application/G/A.app/A",
                true},
           Case{"launchd_sim /sim/Devices/" + udid + "/data/var/run/launchd_bootstrap.plist", true},
           Case{"kelmora-webrtc-peer --base-url http://127.0.0.1:1 --udid " + udid, false},
           Case{"chromium http://127.0.0.1:4310/api/simulators/" + udid + "/stream", false},
           Case{"xcrun simctl spawn " + udid + " log stream", false},
           Case{"/sim/Devices/" + udid + "X/data/App.app/App", false},
           Case{"/sim/Devices/OTHER/data/App.app/App", false},
       }) {
    EXPECT_EQ(command_runs_inside_simulator(c.command, udid), c.inside) << c.command;
  }
  // An empty id would otherwise match the empty path component in "//", so it is rejected
  // outright.
  EXPECT_FALSE(command_runs_inside_simulator("/sim/Devices//data/App.app/App", ""));
}

// ---- the real tools ----------------------------------------------------------------------

TEST(InspectorDiscoveryOnThisHost, LsofAndPsFindAnAgentOfTheSimulatorOnAPortOfItsOwn) {
  kelmora::testing::ScopedSettings settings({{"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY}, {"PATH", "/usr/bin:/bin"}});
  // The process id in the name keeps test runs at the same time from finding each other's agents.
  const std::string udid = "KELMORA-DISCOVERY-" + std::to_string(::getpid());
  testing::PythonAgent agent(udid, {"--framework", "react-native"});
  testing::PythonAgent stranger("KELMORA-SOMEONE-ELSE", {"--framework", "react-native"});
  // A host process that names the device on its command line, as a stream viewer does.
  testing::PythonAgent viewer(udid, {"--framework", "react-native"}, false);
  auto pool = std::make_shared<runtime::BlockingPool>();
  // Starts from the real discovery and then replaces the front process, the hub and the registry
  // with empty answers, so that only the port phases and the real `ps` and `lsof` are left at
  // work.
  auto d = inspector_discovery(AppState::create(config::Config{}, pool));
  d.frontmost = [](const std::string&, FrontmostProcessDone done) { done(std::nullopt); };
  d.connected = [] { return std::vector<inspector::ConnectedInspector>(); };
  d.published = [](PublishedInspectorsDone done) { done({}); };
  // The fixed range may hold other tests' agents; only the listener phase is looked at here.
  auto real_probe = d.query_port;
  // Ports of the fixed range get an error and count as failed probes, so the search moves on to
  // the listener ports, which do reach the real probe.
  d.query_port = [real_probe](std::uint16_t port, std::string method, Json params, InspectorQueryDone done) {
    if (port >= kInspectorFirstPort && port <= kInspectorLastPort) return done(std::string("skipped"));
    real_probe(port, std::move(method), std::move(params), std::move(done));
  };
  std::promise<error::Result<InspectorSession, std::string>> answer;
  inspector_session_for_discovery(d, udid, [&](error::Result<InspectorSession, std::string> r) { answer.set_value(std::move(r)); });
  // The answer may arrive from another thread here, so this waits for it.
  auto found = answer.get_future().get();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->transport, Transport{Transport::TcpNdjson{agent.port()}});
  EXPECT_EQ(found->process_identifier, agent.pid());
  EXPECT_EQ(found->info.get().at("processIdentifier"), agent.pid());
  EXPECT_THAT(found->available_sources, ElementsAre("react-native", "in-app-inspector"));

  // One process runs for a different device, the other carries the right id without running from
  // the device's folder. Neither may be taken for the simulator's.
  for (pid_t pid : {stranger.pid(), viewer.pid()}) {
    std::promise<bool> belongs;
    inspector_process_belongs_to_udid(d.run_tool, pid, udid, [&](bool b) { belongs.set_value(b); });
    EXPECT_FALSE(belongs.get_future().get()) << pid;
  }
  // The viewer's port is not the device's: it is never probed.
  std::promise<error::Result<std::vector<std::uint16_t>, std::string>> listed;
  discover_simulator_listener_ports(d.run_tool, udid, [&](auto ports) { listed.set_value(std::move(ports)); });
  auto ports = listed.get_future().get();
  ASSERT_TRUE(ports.ok()) << ports.error();
  // Checks for membership and not for an exact list, because the order and number of ports come
  // from the live host.
  EXPECT_THAT(*ports, Contains(agent.port()));
  EXPECT_THAT(*ports, Not(Contains(viewer.port())));
  // Comes after each future has been read, since the callbacks refer to promises that are local to
  // this test.
  pool->shutdown();
}

}  // namespace
}  // namespace kelmora::inspector_client
