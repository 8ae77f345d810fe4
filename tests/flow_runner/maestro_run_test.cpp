/*
 * Runs whole Maestro flows against a fake service on a local socket and checks both sides of the
 * exchange. The fake records the requests it gets, while the runner's report, the screenshots on
 * disk and the artifacts directory show what the runner made of the answers. The tests cover the
 * translation of commands into actions, stopping and continuing after failures, refusal before the
 * first request, and hooks. Screenshot answers can be switched between runs to provoke failures.
 */
#include "flow_runner/maestro_run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "../service_client/raw_peer.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::flow_runner {
namespace {

using Json = nlohmann::json;
using service_client::HttpClientOptions;
using test::RawPeer;

// Binary mode keeps the PNG's line-ending bytes as they are. A file that cannot be opened reads as
// empty, so a missing screenshot fails the comparison.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PNG signature followed by plain text: the runner stores it as a PNG, so it does not depend
// on the image being decodable.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\nimage";

// The service's two routes as the runner uses them: every action posted is recorded and
// answered {"ok": true}, except asserts on the text "Missing", which fail as the service's
// refusal does; the screenshot route answers a PNG, a 404 or (as a service without that route
// does) its web page.
class FakeService {
 public:
  FakeService()
      : peer_([this](int fd) {
          const auto request = RawPeer::read_request(fd);
          const auto line = request.substr(0, request.find("\r\n"));
          const auto body_at = request.find("\r\n\r\n") + 4;
          // Held for the rest of the handler, since the records and the screenshot mode are also
          // used by the test through the methods below.
          std::lock_guard lock(mutex_);
          if (line.starts_with("GET ")) {
            shots_.push_back(line);
            if (screenshots_ == Shots::Png)
              RawPeer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n" + std::string(kPng));
            else if (screenshots_ == Shots::Page)
              RawPeer::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n<!doctype html><html></html>");
            else
              RawPeer::write_all(fd, "HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"Not found.\"}");
            return;
          }
          const auto body = kelmora::json::parse_nlohmann(request.substr(body_at));
          actions_.push_back(body);
          paths_.push_back(line);
          // This is the exact pattern a flow sends for the text "Missing", so other asserts,
          // including those by id, are answered with success.
          if (body.value("action", "") == "assert" && body["selector"].value("shownText", Json()) == "(?is)^(?:Missing)$") {
            RawPeer::write_all(fd,
                               "HTTP/1.1 400 Bad Request\r\n\r\n{\"error\":\"No accessibility element matched.\"}");
            return;
          }
          // The chunk size B is hexadecimal for the 11 bytes of {"ok":true}. The runner therefore
          // has to handle chunked answers as well as the unchunked ones above.
          RawPeer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nB\r\n{\"ok\":true}\r\n0\r\n\r\n");
        }) {}

  std::string url() const { return peer_.url(); }
  enum class Shots { Png, Page, Missing };
  void screenshots(Shots answer) {
    std::lock_guard lock(mutex_);
    screenshots_ = answer;
  }
  // Returns a copy made under the lock, so a test can walk it while the service is still running.
  // The other two lists are handed out the same way.
  std::vector<Json> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> shots() {
    std::lock_guard lock(mutex_);
    return shots_;
  }
  int connections() const { return peer_.connections(); }

 private:
  std::mutex mutex_;
  Shots screenshots_ = Shots::Png;
  std::vector<Json> actions_;
  std::vector<std::string> paths_, shots_;
  // Declared last so that it is built after the mutex and records its handler uses, and destroyed
  // before them.
  RawPeer peer_;
};

// The long form of a command sends every selector key, with null for those not given. Bodies are
// compared whole, so the expectation needs the defaults too, with `set` overriding them.
Json selector(Json set) {
  Json all = {{"text", nullptr},    {"shownText", nullptr}, {"regex", false},   {"id", nullptr},
              {"label", nullptr},   {"value", nullptr},     {"elementType", nullptr}, {"index", nullptr},
              {"enabled", nullptr}, {"checked", nullptr},   {"focused", nullptr}, {"selected", nullptr},
              {"onScreen", true},   {"innermost", true}};
  all.update(set);
  return all;
}

//! The text pattern a flow sends for `body`.
Json shown(const std::string& body) { return "(?is)^(?:" + body + ")$"; }

// A command given as plain text sends just these four keys, not the full set with nulls.
Json bare(const std::string& body) {
  return {{"shownText", shown(body)}, {"regex", true}, {"onScreen", true}, {"innermost", true}};
}

// The nineteen commands cover both the short and the long form. The failing assert comes second to
// last, so the final screenshot shows whether the run went on after it.
constexpr const char* kFlow = R"(appId: com.example.fixture
---
- launchApp
- tapOn: Log.?in
- tapOn:
    id: username
    timeout: 2000
- tapOn:
    point: 50%, 25%
- tapOn:
    point: 120, 300
- inputText: alice
- eraseText: 3
- assertVisible:
    text: Welcome
- assertNotVisible:
    id: spinner
- scrollUntilVisible:
    element:
      text: Settings
    timeout: 4000
- swipe: UP
- swipe:
    start: 90%, 50%
    end: 10%, 50%
- pressKey: Home
- pressKey: Enter
- waitForAnimationToEnd: 0
- takeScreenshot: login.png.png
- openLink: https://example.com/a?b=c&d='e'
- assertVisible: Missing
- takeScreenshot
)";

// Passes true for continuing on error, so all commands are carried out despite the failure.
TEST(MaestroRunTest, AFlowPostsEachCommandAndReportsEveryStep) {
  FakeService service;
  kelmora::testing::TempDir dir;
  const auto flow = dir.write("flows/login.yaml", kFlow);
  const auto artifacts = dir.path() / "out" / "run";
  auto report = run_maestro_flow(service.url(), "android:Pixel 8", flow, artifacts, true, HttpClientOptions{});
  ASSERT_TRUE(report) << report.error().to_string();

  // Sixteen actions come from nineteen commands: the wait and the two screenshots post none.
  // Percentages become normalised fractions, so 50%, 25% is sent as 0.5 and 0.25, while plain
  // numbers are sent as points. The tap on "Log.?in" matches either the pattern or the escaped
  // text itself. Erasing 3 characters repeats key code 42 three times, and swiping up maps to the
  // scroll-down preset because the content moves against the finger.
  const std::vector<Json> expected = {
      {{"action", "launch"}, {"bundleId", "com.example.fixture"}, {"stopApp", true}},
      {{"action", "tap"}, {"selector", bare("(?:Log.?in)|Log\\.\\?in")}, {"waitTimeoutMs", 5000}},
      {{"action", "tap"}, {"selector", selector({{"id", "username"}})}, {"waitTimeoutMs", 2000}},
      {{"action", "tap"}, {"x", 0.5}, {"y", 0.25}, {"normalized", true}},
      {{"action", "tap"}, {"x", 120.0}, {"y", 300.0}, {"normalized", false}},
      {{"action", "type"}, {"text", "alice"}},
      {{"action", "keySequence"}, {"keyCodes", {42, 42, 42}}, {"delayMs", 5}},
      {{"action", "assert"}, {"selector", selector({{"shownText", shown("Welcome")}, {"regex", true}})}, {"timeoutMs", 5000}},
      {{"action", "assertNot"}, {"selector", selector({{"id", "spinner"}})}, {"timeoutMs", 5000}},
      {{"action", "scrollUntilVisible"},
       {"selector", selector({{"shownText", shown("Settings")}, {"regex", true}})},
       {"direction", "down"},
       {"timeoutMs", 4000}},
      {{"action", "gesture"}, {"preset", "scroll-down"}},
      {{"action", "swipe"}, {"startX", 0.9}, {"startY", 0.5}, {"endX", 0.1}, {"endY", 0.5}},
      {{"action", "home"}},
      {{"action", "key"}, {"keyCode", 40}, {"modifiers", 0}},
      {{"action", "openUrl"}, {"url", "https://example.com/a?b=c&d='e'"}},
      {{"action", "assert"}, {"selector", bare("Missing")}, {"timeoutMs", 5000}},
  };
  const auto actions = service.actions();
  ASSERT_EQ(actions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(actions[i], expected[i]) << "action " << i;
  // The colon and the space of the udid must be percent-encoded to form a single path segment.
  for (const auto& path : service.paths()) EXPECT_EQ(path, "POST /api/simulators/android%3APixel%208/action HTTP/1.1");

  const auto& steps = (*report)["steps"];
  ASSERT_EQ(steps.size(), 19u);
  EXPECT_EQ((*report)["ok"], false);
  EXPECT_EQ((*report)["failureCount"], 1);
  EXPECT_EQ((*report)["flow"], flow.string());
  EXPECT_EQ((*report)["udid"], "android:Pixel 8");
  EXPECT_EQ((*report)["artifactsDir"], artifacts.string());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i]["index"], i);
    EXPECT_TRUE(steps[i]["elapsedMs"].is_number_unsigned());
  }
  EXPECT_EQ(steps[0]["detail"], Json({{"bundleId", "com.example.fixture"}}));
  EXPECT_EQ(steps[1]["detail"], nullptr);
  EXPECT_EQ(steps[6]["detail"], Json({{"charactersToErase", 3}}));
  EXPECT_EQ(steps[10]["detail"], Json({{"direction", "UP"}}));
  EXPECT_EQ(steps[12]["detail"], Json({{"key", "Home"}}));
  // The flow asks for "login.png.png", and the file is saved with a single extension.
  EXPECT_EQ(steps[15]["detail"], Json({{"path", (artifacts / "login.png").string()}}));
  EXPECT_EQ(read_file(artifacts / "login.png"), kPng);

  // Indexes in the report count from zero but file names count from one, so index 17 belongs to
  // failure-step-18.
  EXPECT_EQ(steps[17]["ok"], false);
  EXPECT_EQ(steps[17]["error"], "KelMora service returned HTTP 400: {\"error\":\"No accessibility element matched.\"}");
  EXPECT_EQ(steps[17]["screenshot"], (artifacts / "failure-step-18.png").string());
  EXPECT_EQ(read_file(artifacts / "failure-step-18.png"), kPng);
  // The step after the failure still ran, and a screenshot without a name gets a default one.
  EXPECT_EQ(steps[18]["detail"], Json({{"path", (artifacts / "screenshot.png").string()}}));
  EXPECT_EQ(service.shots().front(), "GET /api/simulators/android%3APixel%208/screenshot.png HTTP/1.1");
}

// With the flag false the third command is neither sent nor reported. A failure screenshot that
// cannot be taken does not hide the original failure or add another.
TEST(MaestroRunTest, WithoutContinueOnErrorTheFirstFailureEndsTheRun) {
  FakeService service;
  service.screenshots(FakeService::Shots::Missing);  // a failure screenshot that cannot be taken leaves null
  kelmora::testing::TempDir dir;
  const auto flow = dir.write("f.yaml", "- inputText: a\n- assertVisible: Missing\n- inputText: b\n");
  auto report = run_maestro_flow(service.url(), "X", flow, dir.path() / "out", false, HttpClientOptions{});
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ((*report)["failureCount"], 1);
  ASSERT_EQ((*report)["steps"].size(), 2u);
  const auto& failed = (*report)["steps"][1];
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["command"], "assertVisible");
  EXPECT_EQ(failed["screenshot"], nullptr);
  // The failure screenshot is requested once and not retried after the 404.
  EXPECT_EQ(service.shots(), std::vector<std::string>{"GET /api/simulators/X/screenshot.png HTTP/1.1"});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "failure-step-2.png"));
  EXPECT_EQ(service.actions().size(), 2u);

  // A 200 status is not enough: the answer here is a web page, so the step fails and nothing is
  // written under the requested name.
  service.screenshots(FakeService::Shots::Page);
  const auto shot = dir.write("s.yaml", "- takeScreenshot: page\n");
  report = run_maestro_flow(service.url(), "X", shot, dir.path() / "out", false, HttpClientOptions{});
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["steps"][0]["error"], "KelMora service did not answer the screenshot with a PNG image.");
  EXPECT_EQ((*report)["steps"][0]["screenshot"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "page.png"));
}

// Three runs fail for different reasons: a flow without commands, a flow file that does not exist,
// and an artifacts directory that cannot be created. A single connection count covers them all.
TEST(MaestroRunTest, ReadingFailuresEndTheRunBeforeAnyRequest) {
  FakeService service;
  kelmora::testing::TempDir dir;
  // Without a separator and a command list, the header is the whole document, and it has no
  // `commands` key either.
  const auto only_header = dir.write("h.yaml", "appId: com.example.app\n");
  auto refused = run_maestro_flow(service.url(), "X", only_header, dir.path() / "a", false, HttpClientOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Maestro flow must be a command list or contain `commands`.");
  auto missing = run_maestro_flow(service.url(), "X", dir.path() / "none.yaml", dir.path() / "a", false, HttpClientOptions{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read Maestro flow " + (dir.path() / "none.yaml").string());
  const auto file = dir.write("file", "x");
  // The flow itself is valid but empty; the failure comes from asking for a directory beneath a
  // regular file.
  auto blocked = run_maestro_flow(service.url(), "X", dir.write("e.yaml", "[]"), file / "sub", false, HttpClientOptions{});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(service.connections(), 0);

  // Uses the empty flow written for the previous run. Having no commands counts as success, and
  // the artifacts directory is still created.
  auto empty = run_maestro_flow(service.url(), "X", dir.path() / "e.yaml", dir.path() / "made", false, HttpClientOptions{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json({{"ok", true}, {"flow", (dir.path() / "e.yaml").string()}, {"udid", "X"},
                          {"steps", Json::array()}, {"failureCount", 0}, {"artifactsDir", (dir.path() / "made").string()}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "made"));
}

// A flow with a command the runner cannot carry out is refused before anything is sent, so
// the device is never left half-driven.
TEST(MaestroRunTest, AFlowWithACommandItCannotRunSendsNothing) {
  // The unsupported command comes last, behind four that would work, so a runner that checked each
  // command just before sending it would already have connected.
  FakeService service;
  kelmora::testing::TempDir dir;
  const auto flow = dir.write("b.yaml", "- inputText: a\n- tapOn: OK\n- pressKey: Enter\n- eraseText: 1\n- back\n");
  // Continuing on error applies to steps that fail while running, so it does not let this flow
  // through.
  auto refused = run_maestro_flow(service.url(), "X", flow, dir.path() / "out", true, HttpClientOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Maestro flow step 5 (index 4, `back`): Unsupported Maestro command `back` in this compatibility runner.");
  EXPECT_EQ(service.connections(), 0);
  // The refusal also comes before the artifacts directory is made.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

TEST(MaestroRunTest, RepeatOptionalPlaceholdersAndHooks) {
  FakeService service;
  kelmora::testing::TempDir dir;
  // The header's appId uses a variable that env defines further down, so the order within the
  // header does not matter. The first assert may fail; the second may not, and it ends the
  // commands before "never" is typed.
  const auto flow = dir.write("h.yaml", R"(appId: ${APP}
env:
  APP: com.example.fixture
  USER: bob
onFlowStart:
  - launchApp: {stopApp: false}
onFlowComplete:
  - inputText: done
---
- tapOn: {id: plus, repeat: 3, delay: 0}
- assertVisible: {text: Missing, optional: true}
- inputText: ${USER}@${APP}
- assertVisible: Missing
- inputText: never
)");
  auto report = run_maestro_flow(service.url(), "X", flow, dir.path() / "out", false, HttpClientOptions{});
  ASSERT_TRUE(report) << report.error().to_string();
  std::vector<std::string> sent;
  // Reduces each action to one line: its name plus the text, the bundle id, the shown text or the
  // id, whichever is found first. A launch that stops the app would gain " stop", so its absence
  // below shows that stopApp: false was sent.
  for (const auto& action : service.actions())
    sent.push_back(action["action"].get<std::string>() + " " +
                   (action.contains("text") ? action["text"].get<std::string>()
                    : action.contains("bundleId") ? action["bundleId"].get<std::string>() + (action["stopApp"] ? " stop" : "")
                                                  : action["selector"]["shownText"].is_string()
                                                      ? action["selector"]["shownText"].get<std::string>()
                                                      : action["selector"]["id"].get<std::string>()));
  EXPECT_EQ(sent, (std::vector<std::string>{"launch com.example.fixture", "tap plus", "tap plus", "tap plus",
                                            "assert (?is)^(?:Missing)$", "type bob@com.example.fixture",
                                            "assert (?is)^(?:Missing)$",
                                            "type done"}));
  const auto& steps = (*report)["steps"];
  // The repeated tap posts three actions but is a single step: one start hook, four commands and
  // one completion hook make six.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0]["hook"], "onFlowStart");
  EXPECT_EQ(steps[0]["index"], 0);
  // The optional failure is reported, keeps its screenshot and does not fail the flow.
  EXPECT_EQ(steps[2]["ok"], false);
  EXPECT_EQ(steps[2]["optional"], true);
  // The third entry in the report is still the second command, because hook steps are not counted
  // in the commands' numbering.
  EXPECT_EQ(steps[2]["screenshot"], (dir.path() / "out" / "failure-step-2.png").string());
  EXPECT_EQ(steps[4]["ok"], false);
  EXPECT_FALSE(steps[4].contains("optional"));
  // onFlowComplete runs after the failure that ended the commands.
  EXPECT_EQ(steps[5]["hook"], "onFlowComplete");
  EXPECT_EQ(steps[5]["ok"], true);
  // Two asserts failed, but only the one that was not optional is counted.
  EXPECT_EQ((*report)["failureCount"], 1);
  EXPECT_EQ((*report)["ok"], false);

  // A failing onFlowStart skips the commands; onFlowComplete still runs.
  const auto start_fails = dir.write("s.yaml", "onFlowStart: [{assertVisible: Missing}]\nonFlowComplete: [{inputText: z}]\n---\n- inputText: a\n");
  report = run_maestro_flow(service.url(), "X", start_fails, dir.path() / "out", false, HttpClientOptions{});
  ASSERT_TRUE(report);
  ASSERT_EQ((*report)["steps"].size(), 2u);
  // The hook's name is part of the file name, so its screenshot cannot overwrite that of a command
  // with the same number.
  EXPECT_EQ((*report)["steps"][0]["screenshot"], (dir.path() / "out" / "failure-onFlowStart-step-1.png").string());
  EXPECT_EQ((*report)["steps"][1]["hook"], "onFlowComplete");
  EXPECT_EQ(service.actions().back(), Json({{"action", "type"}, {"text", "z"}}));
}

}  // namespace
}  // namespace kelmora::flow_runner
