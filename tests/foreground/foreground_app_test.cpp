/*
 * Checks how the app in front of a simulator is found, from single lines of tool output up to a
 * full detection. The parsers and the ranking are called directly on fixed texts. The detection
 * tests start no process: one object supplies the frontmost answer, scripted tool results, a
 * hand-moved clock and a cache, and every callback runs before the call returns. Clock, cache and
 * tools share one time, so freshness and deadlines come out exact. The last tests use real child
 * processes, whose answers have to be waited for.
 */
#include "foreground/foreground_app.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "performance/foreground_process.hpp"
#include "process/child.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "support/process_checks.hpp"
#include "text/json.hpp"

namespace kelmora::foreground {

// GoogleTest finds this through argument-dependent lookup, so it stands in the namespace of the
// type; lookup would not see it inside the unnamed namespace below.
void PrintTo(const UIKitApplicationService& s, std::ostream* os) { *os << s.process_identifier << " " << s.label; }

namespace {

using namespace std::chrono_literals;
using devtools::ForegroundApp;
using Clock = std::chrono::steady_clock;

// ---- texts -----------------------------------------------------------------------------------

TEST(ForegroundAppTexts, BundlePathFromCommandLine) {
  struct Case {
    std::string command;
    std::optional<std::string> path;
  };
  // A bundle needs ".app/" with its slash, so "/x/Foo.app" at the end of the text gives none. In
  // "relative.app/bin" the first "/" is the one that closes ".app/", so nothing is cut off before
  // it.
  const Case cases[] = {
      {"/Users/me/Devices/UD-1/data/Containers/Bundle/Application/G/Foo.app/Foo --flag",
       "/Users/me/Devices/UD-1/data/Containers/Bundle/Application/G/Foo.app"},
      {"  \u00a0/a/Maps.app/Maps\n", "/a/Maps.app"},
      // Text before the first "/" is not part of the path.
      {"exec:/x/B.app/B", "/x/B.app"},
      // The first ".app/" decides, even inside a longer name.
      {"/x/Outer.app/PlugIns/Inner.appex/Inner", "/x/Outer.app"},
      {"relative.app/bin", "relative.app"},
      {"/usr/bin/sleep 30", std::nullopt},
      {"/x/Foo.app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_bundle_path_from_command(c.command), c.path) << c.command;
  // Only the last ".app" goes; a dot inside the name stays, as in "My.Game".
  EXPECT_EQ(app_bundle_stem("/x/Maps.app"), "Maps");
  EXPECT_EQ(app_bundle_stem("/x/My.Game.app"), "My.Game");
}

TEST(ForegroundAppTexts, LaunchctlValues) {
  // The lines differ on purpose in indentation, line ends and blanks around the value. The nested
  // "pid = 99" comes after "pid = 42", and "ppid" stands before both, so a search for "pid"
  // anywhere in the text would pick the wrong line.
  const std::string report =
      "user/501/UIKitApplication:com.example.foo[1][rb-legacy] = {\n"
      "\tactive count = 4\r\n"
      "\tppid = 1\n"
      "\tpid =\n"
      "   pid = 42  \n"
      "\tstate = running\n"
      "\tspawn role = ui focal\n"
      "\tnested = {\n"
      "\t\tpid = 99\n"
      "\t}\n"
      "\tsigned = -5\n"
      "\tplus = +42\n"
      "\tbig = 18446744073709551616\n"
      "\tempty = \n"
      "\tmixed = 4x\n";
  // A row with a value but no number is a key that is present whose text is not an unsigned 64-bit
  // number.
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::optional<std::uint64_t> number;
  };
  // A leading "+" is accepted and a "-" is not. 18446744073709551616 is 2^64, one past the largest
  // value that fits, and "4x" fails because the whole value has to be a number.
  const Case cases[] = {
      {"pid", "42", 42},  // "pid =" without a value and "ppid" do not match; the first match wins
      {"active count", "4", 4},
      {"state", "running", std::nullopt},
      {"spawn role", "ui focal", std::nullopt},
      {"signed", "-5", std::nullopt},
      {"plus", "+42", 42},
      {"big", "18446744073709551616", std::nullopt},
      {"mixed", "4x", std::nullopt},
      {"empty", std::nullopt, std::nullopt},  // "empty =" once trimmed lacks the blank after "="
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launchctl_value(report, c.key), c.value) << c.key;
    EXPECT_EQ(launchctl_numeric_value(report, c.key), c.number) << c.key;
  }
}

TEST(ForegroundAppTexts, ListingLines) {
  // A row is kept when its first field is a positive number that fits, its second is "-" and its
  // third starts with "UIKitApplication:". So 124 is dropped for its status 0, 127 because the
  // prefix is not at the start, and 128 for having no label. Fields after the label are ignored,
  // and the last line needs no line end.
  const std::string listing =
      "services = {\n"
      "\t123\t-\tUIKitApplication:com.example.foo[9a1b][rb-legacy]\n"
      "     0      -   UIKitApplication:com.example.zero[1]\n"
      "     -      -   UIKitApplication:com.example.nopid[1]\n"
      "   124      0   UIKitApplication:com.example.status[1]\n"
      "   +77      -   UIKitApplication:com.example.plus[1] extra fields\r\n"
      "   -77      -   UIKitApplication:com.example.negative[1]\n"
      "   99999999999999999999 - UIKitApplication:com.example.overflow[1]\n"
      "   12a    -   UIKitApplication:com.example.letters[1]\n"
      "   125    -   UIKitApplication:\n"
      "   126    -   UIKitApplication:x\n"
      "   127    -   com.apple.UIKitApplication:thing\n"
      "   128    -\n"
      "   129    -   com.apple.backboardd\n"
      "   130    -   UIKitApplication:com.example.last";
  // The order is that of the listing. It matters later, because the first of two equal candidates
  // is the one kept.
  const std::vector<UIKitApplicationService> expected = {
      {"UIKitApplication:com.example.foo[9a1b][rb-legacy]", 123},
      {"UIKitApplication:com.example.plus[1]", 77},
      {"UIKitApplication:", 125},  // the prefix alone is long enough
      {"UIKitApplication:x", 126},
      {"UIKitApplication:com.example.last", 130},
  };
  EXPECT_EQ(parse_ui_application_services(listing), expected);
}

TEST(ForegroundAppTexts, ServiceDetails) {
  // The 123 here is the id from the listing; it shows up in the results only where the report has
  // no pid of its own.
  const UIKitApplicationService service{"UIKitApplication:com.example.foo[1]", 123};
  struct Case {
    std::string name;
    std::string report;
    std::optional<UIKitApplicationServiceDetails> details;
  };
  // The details hold, in order, role, app name, bundle identifier, active count and process id. A
  // pid in the report replaces the listing's 123 with 200, but a bad one does not fall back to
  // 123: 0 and 9223372036854775808, which is 2^63 and one past the signed 64-bit range, reject the
  // service. An absent role or count becomes "" or 0 instead.
  const Case cases[] = {
      {"full",
       "state = running\npid = 200\nactive count = 3\nspawn role = ui focal\nbundle id = com.example.foo\n"
       "program = /d/Bundle/Application/G/Foo.app/Foo\n",
       UIKitApplicationServiceDetails{"ui focal", "Foo", "com.example.foo", 3, 200}},
      {"no pid key takes the listing's",
       "state = running\nbundle id = com.example.foo\n",
       UIKitApplicationServiceDetails{"", "com.example.foo", "com.example.foo", 0, 123}},
      {"program without a bundle names it by identifier",
       "state = running\nbundle id = com.example.foo\nprogram = /usr/libexec/thing\n",
       UIKitApplicationServiceDetails{"", "com.example.foo", "com.example.foo", 0, 123}},
      {"neither program nor identifier", "state = running\n", UIKitApplicationServiceDetails{"", std::nullopt, std::nullopt, 0, 123}},
      {"waiting", "state = waiting\npid = 200\n", std::nullopt},
      {"no state", "pid = 200\n", std::nullopt},
      {"pid 0", "state = running\npid = 0\n", std::nullopt},
      {"pid past the signed range", "state = running\npid = 9223372036854775808\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ui_application_service_details(c.report, service), c.details) << c.name;
}

TEST(ForegroundAppRanking, RoleThenActiveCountAndDecisiveCandidates) {
  // Fills in only what the ranking is tested on; the app name stays empty and the process id is 1
  // throughout.
  auto details = [](std::string role, std::uint64_t count, std::optional<std::string> bundle = std::nullopt) {
    return UIKitApplicationServiceDetails{std::move(role), std::nullopt, std::move(bundle), count, 1};
  };
  // The role is compared whole and with its case, so "UI focal" ranks no higher than an unknown
  // role.
  EXPECT_EQ(spawn_role_rank("ui focal"), 2);
  EXPECT_EQ(spawn_role_rank("ui"), 1);
  EXPECT_EQ(spawn_role_rank("UI focal"), 0);
  EXPECT_EQ(spawn_role_rank("background"), 0);
  // Against no candidate: rank 0 and count 0 never win.
  EXPECT_FALSE(better_foreground_candidate(details("", 0), std::nullopt));
  // Rank 0 alone does not rule a service out: one active count is enough when there is no other
  // candidate.
  EXPECT_TRUE(better_foreground_candidate(details("", 1), std::nullopt));
  EXPECT_TRUE(better_foreground_candidate(details("ui", 4), details("ui", 1)));
  // The comparison is strict. A tie is not better, so the candidate found earlier stays.
  EXPECT_FALSE(better_foreground_candidate(details("ui", 4), details("ui", 4)));
  // The rank is compared before the count: 2 with count 0 beats 1 with count 9, and the next line
  // checks the same pair the other way round.
  EXPECT_TRUE(better_foreground_candidate(details("ui focal", 0), details("ui", 9)));
  EXPECT_FALSE(better_foreground_candidate(details("ui", 9), details("ui focal", 0)));

  EXPECT_TRUE(is_decisive_foreground_app(details("ui focal", 0, "com.example.foo")));
  // A missing bundle identifier does not count against a focal service; only an identifier that
  // looks like a helper's does.
  EXPECT_TRUE(is_decisive_foreground_app(details("ui focal", 0)));
  EXPECT_FALSE(is_decisive_foreground_app(details("ui", 5, "com.example.foo")));
  // Each of these has the top rank and some activity, so the identifier alone makes it indecisive.
  for (std::string bundle : {"com.apple.ViewService.x", "com.apple.WidgetRenderer", "com.example.foo.appex"})
    EXPECT_FALSE(is_decisive_foreground_app(details("ui focal", 1, bundle))) << bundle;
}

// ---- cache -----------------------------------------------------------------------------------

struct FakeClock {
  // Starts an hour past the clock's epoch, and the tests only move it forward.
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  // The returned function reads this object at each call, so later changes to now are seen. The
  // FakeClock must stay in place and outlive whatever holds the function.
  ForegroundAppCache::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ForegroundAppCacheTest, EntryExactlyTtlOldIsServedOneNanosecondOlderIsKept) {
  FakeClock clock;
  ForegroundAppCache cache(clock.fn());
  EXPECT_EQ(cache.lookup("UD-1", 3s), std::nullopt);
  const ForegroundApp app{42, "com.example.foo", "Foo"};
  cache.store("UD-1", app);
  clock.now += 3s;
  // The age is now exactly 3 s and still counts as fresh; the limit is inclusive.
  EXPECT_EQ(cache.lookup("UD-1", 3s), app);
  clock.now += 1ns;
  // A lookup that finds the entry too old must not erase it, or the 30 s lookup after it would
  // fail. The fallback to an older answer rests on this.
  EXPECT_EQ(cache.lookup("UD-1", 3s), std::nullopt);
  EXPECT_EQ(cache.lookup("UD-1", 30s), app);  // still there for a longer freshness
  EXPECT_EQ(cache.lookup("UD-2", 30s), std::nullopt);
  const ForegroundApp next{43, std::nullopt, std::nullopt};
  cache.store("UD-1", next);
  // Storing again replaces the entry and its time. With the clock standing still the age is 0,
  // which even a freshness of 0 s accepts.
  EXPECT_EQ(cache.lookup("UD-1", 0s), next);
}

// ---- detection with scripted tools -------------------------------------------------------------

//! Tool answers by command line ("ps -p 4321 -o command=" …); an unknown command is a tool that
//! cannot start.
struct ScriptedTools {
  // The key must match the command line exactly, with single blanks between arguments, so a
  // changed argument or order shows up as a tool that cannot start.
  std::map<std::string, runtime::ChildRun> answers;
  // Holds every command in call order, those without an answer included, so a test can also prove
  // that a tool was not run.
  std::vector<std::string> calls;
  // One entry for each call, in the same order as calls.
  std::vector<std::chrono::milliseconds> timeouts;
  // When null, time stands still during tool calls.
  FakeClock* clock = nullptr;
  Clock::duration each_call_takes{};

  // A run that ended by itself; a status other than 0 is still an exit and not a failure to start.
  static runtime::ChildRun exited(std::string out, int status = 0) {
    runtime::ChildRun run;
    run.end = runtime::ChildRun::End::Exited;
    run.output.status = status;
    run.output.stdout_text = std::move(out);
    return run;
  }
  static runtime::ChildRun timed_out() {
    runtime::ChildRun run;
    run.end = runtime::ChildRun::End::TimedOut;
    return run;
  }

  // The function keeps a pointer to this object, so answers may be added after it is made, but the
  // object must not move or end before it.
  ToolRunner runner() {
    return [this](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout, ToolDone done) {
      // Drops the directory of the program, so the keys do not depend on where a tool is
      // installed.
      std::string line = std::filesystem::path(program).filename().string();
      for (const auto& arg : args) line += " " + arg;
      calls.push_back(line);
      timeouts.push_back(timeout);
      // Time passes before the answer is given, so the code reacting to done already sees the
      // call's duration as spent.
      if (clock) clock->now += each_call_takes;
      auto found = answers.find(line);
      if (found != answers.end()) return done(found->second);
      runtime::ChildRun missing;
      // This text comes back at the end of the "Unable to …" messages expected further down.
      missing.start_error = "No such file or directory (os error 2)";
      done(missing);
    };
  }
};

constexpr const char* kUdid = "UD-1";
// The simulator's id is written out here and has to change together with kUdid.
const std::string kListing = "xcrun simctl spawn UD-1 launchctl print user/501";
// The details of a service are asked for with the listing's command plus "/" and the label,
// brackets included if it has them.
std::string details_call(const std::string& label) { return kListing + "/" + label; }

// One detection with its surroundings; a test sets frontmost and tools, then calls run. Members
// are built in the order declared, and the cache takes its time function from clock, so clock has
// to come first.
struct Detection {
  FakeClock clock;
  ForegroundAppCache cache{clock.fn()};
  ScriptedTools tools;
  // Three outcomes are possible: an error text, success without a process, and success with an id.
  // The default is the second, which sends the detection on to the launchd listing.
  ProcessIdentifierResult frontmost = ProcessIdentifierResult(std::optional<std::int64_t>());

  // The tools point to this object's own clock, so a copied or moved Detection would still advance
  // the old one.
  Detection() { tools.clock = &clock; }

  // The functions and the cache pointer refer back to this object, which must outlive the
  // detection made from it. frontmost is read only when asked, so a test may set it at any time
  // before.
  ForegroundDetection make() {
    ForegroundDetection detection;
    detection.udid = kUdid;
    detection.frontmost = [this](ProcessIdentifierDone done) { done(frontmost); };
    detection.run_tool = tools.runner();
    detection.now = [this] { return clock.now; };
    detection.cache = &cache;
    return detection;
  }

  ForegroundAppResult run(Clock::duration ttl = 3s) {
    std::optional<ForegroundAppResult> result;
    foreground_app_for_simulator_with_cache_ttl(make(), ttl, [&](ForegroundAppResult r) { result.emplace(std::move(r)); });
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing callback is
    // recorded here and turned into an error result below.
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : ForegroundAppResult(std::string("no answer"));
  }
};

// Maps a failure and "no app" to the same empty value, so it suits only tests that expect an app.
std::optional<ForegroundApp> app_of(const ForegroundAppResult& result) {
  if (!result.ok()) return std::nullopt;
  return *result;
}

// One `ps` lists every id asked for that a process can have, once and rising; its lines are
// read by the id they start with, and only the ids asked for count. `ps` ends with status 1
// when an id has no process (41 here): the others still count.
TEST(ProcessCommands, OneListingForAllTheIds) {
  ScriptedTools tools;
  tools.answers["ps -p 7,40,41 -o pid=,command="] = ScriptedTools::exited(
      "    7 /sim/UD-1/App.app/App -flag  \n"
      "   40\n"
      "41x /not/an/id\n"
      "   99 /not/asked/for\n"
      " \xff /bad/bytes\n",
      1);
  std::optional<std::map<std::int64_t, std::string>> got;
  // Of these ids 7, 40 and 41 remain: the second 7 is a duplicate, 0 and -3 are not process ids,
  // and 3000000000 is past the signed 32-bit limit of 2147483647.
  process_commands(tools.runner(), {41, 7, 0, 40, 7, -3, 3000000000}, [&](auto commands) { got = std::move(commands); });
  EXPECT_EQ(tools.calls, std::vector<std::string>{"ps -p 7,40,41 -o pid=,command="});
  EXPECT_EQ(tools.timeouts, std::vector<std::chrono::milliseconds>{1000ms});
  // 40 is listed without a command and keeps an empty text, while 41 is missing because "41x" does
  // not count as its line.
  EXPECT_EQ(got, (std::map<std::int64_t, std::string>{{7, "/sim/UD-1/App.app/App -flag"}, {40, ""}}));

  // A listing that does not end as a run: no command line at all; no id: no listing.
  tools.calls.clear();
  tools.answers["ps -p 7 -o pid=,command="] = ScriptedTools::timed_out();
  // Emptied before each call, so an empty map afterwards proves that the callback ran.
  got.reset();
  process_commands(tools.runner(), {7}, [&](auto commands) { got = std::move(commands); });
  EXPECT_EQ(got, (std::map<std::int64_t, std::string>{}));
  got.reset();
  process_commands(tools.runner(), {0}, [&](auto commands) { got = std::move(commands); });
  EXPECT_EQ(got, (std::map<std::int64_t, std::string>{}));
  // Still the single entry from the call before: asking for id 0 alone ran no ps.
  EXPECT_EQ(tools.calls, std::vector<std::string>{"ps -p 7 -o pid=,command="});
}

TEST(ForegroundAppDetection, FrontmostProcessNamedByItsBundle) {
  Detection d;
  d.frontmost = ProcessIdentifierResult(std::optional<std::int64_t>(4321));
  d.tools.answers["ps -p 4321 -o command="] =
      ScriptedTools::exited("/D/UD-1/data/Containers/Bundle/Application/G/Foo.app/Foo -AppleLanguages (en)\n");
  d.tools.answers["plutil -extract CFBundleIdentifier raw -o - /D/UD-1/data/Containers/Bundle/Application/G/Foo.app/Info.plist"] =
      ScriptedTools::exited(" com.example.foo\n");
  const ForegroundApp expected{4321, "com.example.foo", "Foo"};
  EXPECT_EQ(app_of(d.run()), expected);
  // One limit for ps and one for plutil, in that order.
  EXPECT_EQ(d.tools.timeouts, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
  // Stored: the next call within the freshness runs no tool.
  d.tools.calls.clear();
  // 2 s is within the 3 s freshness that run uses by default.
  d.clock.now += 2s;
  EXPECT_EQ(app_of(d.run()), expected);
  EXPECT_TRUE(d.tools.calls.empty());
}

TEST(ForegroundAppDetection, HitTestStageOutcomes) {
  struct Case {
    std::string name;
    std::string ps_answer;
    runtime::ChildRun plutil;
    std::optional<ForegroundApp> app;  // none: the launchd stage ran (and found nothing)
  };
  // Once a bundle is known, a failing plutil costs only the identifier. Web content and extensions
  // are turned down although their process was found, the extension even though its path contains
  // "Foo.app/".
  const Case cases[] = {
      {"no bundle in the command line", "/usr/libexec/backboardd", ScriptedTools::exited(""), ForegroundApp{7, std::nullopt, std::nullopt}},
      {"plutil fails: name from the bundle", "/a/Foo.app/Foo", ScriptedTools::exited("", 1), ForegroundApp{7, std::nullopt, "Foo"}},
      {"plutil prints nothing", "/a/Foo.app/Foo", ScriptedTools::exited("  \n"), ForegroundApp{7, std::nullopt, "Foo"}},
      {"plutil times out", "/a/Foo.app/Foo", ScriptedTools::timed_out(), ForegroundApp{7, std::nullopt, "Foo"}},
      {"web content", "/System/WebContent.xpc/WebContent", ScriptedTools::exited(""), std::nullopt},
      {"extension", "/a/Foo.app/PlugIns/W.appex/W", ScriptedTools::exited(""), std::nullopt},
  };
  for (const auto& c : cases) {
    Detection d;
    d.frontmost = ProcessIdentifierResult(std::optional<std::int64_t>(7));
    d.tools.answers["ps -p 7 -o command="] = ScriptedTools::exited(c.ps_answer);
    d.tools.answers["plutil -extract CFBundleIdentifier raw -o - /a/Foo.app/Info.plist"] = c.plutil;
    // An empty listing that exits normally lets the launchd stage end without an app and without
    // an error, so the rows with no app still succeed.
    d.tools.answers[kListing] = ScriptedTools::exited("");
    auto result = d.run();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(*result, c.app) << c.name;
    const bool asked_launchd = std::find(d.tools.calls.begin(), d.tools.calls.end(), kListing) != d.tools.calls.end();
    EXPECT_EQ(asked_launchd, !c.app.has_value()) << c.name;
    if (c.app) {
      // No time has passed since the detection, so a freshness of 0 s finds the entry it has just
      // stored.
      EXPECT_EQ(d.cache.lookup(kUdid, 0s), c.app) << c.name;
    }
  }
}

TEST(ForegroundAppDetection, FailuresAndTheThirtySecondFallback) {
  // An absent ps or listing leaves that command without an answer, which the scripted tools report
  // as a failure to start.
  struct Case {
    std::string name;
    ProcessIdentifierResult frontmost;
    std::optional<runtime::ChildRun> ps;
    std::optional<runtime::ChildRun> listing;  // none: xcrun cannot start
    bool stored_20s_ago;
    std::optional<std::string> failure;  // else: no app, or the stored one
  };
  const auto none = ProcessIdentifierResult(std::optional<std::int64_t>());
  const auto pid9 = ProcessIdentifierResult(std::optional<std::int64_t>(9));
  // The earlier error wins: with "A" from the hit test and a listing that times out, "A" is
  // reported. A listing that runs hides the earlier error, and the answer is then no app. An exit
  // status of 3 counts as an empty listing and its output is ignored.
  const Case cases[] = {
      {"hit test fails, listing times out", ProcessIdentifierResult(std::string("A")), std::nullopt, ScriptedTools::timed_out(),
       false, "A"},
      {"hit test fails, listing fine but empty", ProcessIdentifierResult(std::string("A")), std::nullopt, ScriptedTools::exited(""),
       false, std::nullopt},
      {"nothing in front, listing cannot start", none, std::nullopt, std::nullopt, false,
       "Unable to list simulator UIKit applications: No such file or directory (os error 2)"},
      {"nothing in front, listing times out", none, std::nullopt, ScriptedTools::timed_out(), false,
       "Timed out listing simulator UIKit applications."},
      {"listing exits unsuccessfully", none, std::nullopt, ScriptedTools::exited("junk", 3), false, std::nullopt},
      {"process gone", pid9, ScriptedTools::exited("", 1), ScriptedTools::timed_out(), false, "Process 9 is not running."},
      {"ps times out", pid9, ScriptedTools::timed_out(), ScriptedTools::timed_out(), false, "Timed out reading process command."},
      {"ps cannot start", pid9, std::nullopt, ScriptedTools::timed_out(), false,
       "Unable to read process command: No such file or directory (os error 2)"},
      {"empty detection, entry from 20 s ago", none, std::nullopt, ScriptedTools::exited(""), true, std::nullopt},
      {"failed detection, entry from 20 s ago", ProcessIdentifierResult(std::string("A")), std::nullopt,
       ScriptedTools::timed_out(), true, std::nullopt},
  };
  const ForegroundApp old{55, "com.example.old", "Old"};
  for (const auto& c : cases) {
    Detection d;
    d.frontmost = c.frontmost;
    if (c.ps) d.tools.answers["ps -p 9 -o command="] = *c.ps;
    if (c.listing) d.tools.answers[kListing] = *c.listing;
    if (c.stored_20s_ago) {
      d.cache.store(kUdid, old);
      // 20 s is too old for the 3 s freshness, so the detection really runs, but young enough for
      // the 30 s fallback.
      d.clock.now += 20s;
    }
    auto result = d.run();
    if (c.failure) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      // The stored app is expected after an empty detection and after a failed one alike; the
      // fallback replaces the error too.
      EXPECT_EQ(*result, c.stored_20s_ago ? std::optional<ForegroundApp>(old) : std::nullopt) << c.name;
    }
  }
}

TEST(ForegroundAppDetection, DetectionWithoutFallbackKeepsItsOwnAnswer) {
  const ForegroundApp old{55, "com.example.old", "Old"};
  for (const bool fails : {false, true}) {
    Detection d;
    d.frontmost = fails ? ProcessIdentifierResult(std::string("A")) : ProcessIdentifierResult(std::optional<std::int64_t>());
    d.tools.answers[kListing] = fails ? ScriptedTools::timed_out() : ScriptedTools::exited("");
    d.cache.store(kUdid, old);
    d.clock.now += 20s;
    std::optional<ForegroundAppResult> result;
    // Calls the inner step directly, with the same inputs as the two 20 s rows above, where the
    // outer function answered with the old entry.
    detect_foreground_app_with_cache_ttl(d.make(), 3s, [&](ForegroundAppResult r) { result.emplace(std::move(r)); });
    ASSERT_TRUE(result);
    if (fails) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error(), "A");
    } else {
      ASSERT_TRUE(result->ok());
      // The first star opens the optional and the second the result; what is left is the optional
      // app.
      EXPECT_EQ(**result, std::nullopt) << "the 20 s old entry is not used";
    }
  }
}

// Writes a report as launchctl would print it for a running service. The bundle identifier is also
// used in the program path, so "a" gives "/a/a.app/x".
std::string running_details(std::string role, int count, std::string bundle, int pid) {
  return "state = running\npid = " + std::to_string(pid) + "\nactive count = " + std::to_string(count) +
         "\nspawn role = " + role + "\nbundle id = " + bundle + "\nprogram = /a/" + bundle + ".app/x\n";
}

TEST(ForegroundAppDetection, LaunchdCandidatesRankedAndDecisiveStops) {
  struct Service {
    std::string label;
    std::optional<runtime::ChildRun> details;  // none: the tool cannot start (a failure)
  };
  struct Case {
    std::string name;
    std::vector<Service> services;
    std::optional<std::int64_t> pid;  // the app found
    std::size_t details_calls;
  };
  auto ok = [](std::string role, int count, std::string bundle, int pid) {
    return std::optional<runtime::ChildRun>(ScriptedTools::exited(running_details(role, count, bundle, pid)));
  };
  // A focal service with a plain identifier ends the walk, hence one details call in "decisive
  // first". "b.ViewService" is focal but not decisive, so "c" is still asked, three calls in all,
  // and loses despite its count of 99. When a details call could not start, an indecisive focal
  // winner needs a count of 3; a call that exits with status 1 is no such failure, so a count of 2
  // is enough there.
  const Case cases[] = {
      {"rank 1 by count", {{"UIKitApplication:a", ok("ui", 1, "a", 11)}, {"UIKitApplication:b", ok("ui", 4, "b", 12)}}, 12, 2},
      {"equal counts keep the first", {{"UIKitApplication:a", ok("ui", 4, "a", 11)}, {"UIKitApplication:b", ok("ui", 4, "b", 12)}}, 11, 2},
      {"rank 2 beats any count",
       {{"UIKitApplication:a", ok("ui", 9, "a", 11)}, {"UIKitApplication:b", ok("ui focal", 0, "b.ViewService", 12)},
        {"UIKitApplication:c", ok("ui", 99, "c", 13)}},
       12,
       3},
      {"decisive first stops at once",
       {{"UIKitApplication:a", ok("ui focal", 1, "a", 11)}, {"UIKitApplication:b", ok("ui focal", 5, "b", 12)}}, 11, 1},
      {"rank 0 with no activity is never chosen", {{"UIKitApplication:a", ok("background", 0, "a", 11)}}, std::nullopt, 1},
      {"not running",
       {{"UIKitApplication:a", ScriptedTools::exited("state = waiting\n")}, {"UIKitApplication:b", ok("ui", 1, "b", 12)}}, 12, 2},
      {"a skipped service: focal with 2 is dropped",
       {{"UIKitApplication:a", std::nullopt}, {"UIKitApplication:b", ok("ui focal", 2, "b.appex", 12)}}, std::nullopt, 2},
      {"a skipped service: focal with 3 stays",
       {{"UIKitApplication:a", std::nullopt}, {"UIKitApplication:b", ok("ui focal", 3, "b.appex", 12)}}, 12, 2},
      {"details exit unsuccessfully count as nothing",
       {{"UIKitApplication:a", ScriptedTools::exited("", 1)}, {"UIKitApplication:b", ok("ui focal", 2, "b.appex", 12)}}, 12, 2},
  };
  for (const auto& c : cases) {
    Detection d;
    std::string listing;
    // The listing's ids start at 100 and the reports' at 11, so the id found shows that the
    // report's was taken.
    int pid = 100;
    for (const auto& service : c.services) {
      listing += std::to_string(pid++) + " - " + service.label + "\n";
      if (service.details) d.tools.answers[details_call(service.label)] = *service.details;
    }
    d.tools.answers[kListing] = ScriptedTools::exited(listing);
    auto result = d.run();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    EXPECT_EQ(*result ? std::optional<std::int64_t>((*result)->process_identifier) : std::nullopt, c.pid) << c.name;
    // The 1 is the listing itself; with nothing in front, ps is not run.
    EXPECT_EQ(d.tools.calls.size(), 1 + c.details_calls) << c.name;
  }
}

TEST(ForegroundAppDetection, LaunchdStageKeepsItsDeadline) {
  Detection d;
  d.tools.each_call_takes = 500ms;
  std::string listing;
  // The counts rise from 1 to 5, so each further service read would become the new best and the
  // result tells how far the walk got.
  for (int i = 0; i < 5; ++i) {
    const std::string label = "UIKitApplication:s" + std::to_string(i);
    listing += std::to_string(100 + i) + " - " + label + "\n";
    d.tools.answers[details_call(label)] = ScriptedTools::exited(running_details("ui", i + 1, "s", 100 + i));
  }
  d.tools.answers[kListing] = ScriptedTools::exited(listing);
  auto result = d.run();
  // Listing at 0.5 s, details at 1.0 s and 1.5 s: the deadline (1.2 s) ends the walk.
  ASSERT_TRUE(result.ok());
  ASSERT_TRUE(result->has_value());
  // Only s0 with count 1 and s1 with count 2 were read, and s1 has id 101. Its answer came at 1.5
  // s, after the deadline, and still counts.
  EXPECT_EQ((*result)->process_identifier, 101);
  EXPECT_EQ(d.tools.calls.size(), 3u);
  // Each details run gets the time left, at most the tool's 1 s.
  EXPECT_EQ(d.tools.timeouts, (std::vector<std::chrono::milliseconds>{1000ms, 700ms, 200ms}));
}

TEST(ForegroundAppJson, KeysInDeclaredOrderWithoutAbsentFields) {
  EXPECT_EQ(kelmora::json::dump(devtools::foreground_app_json({42, "com.example.foo", "Foo"})),
            R"({"processIdentifier":42,"bundleIdentifier":"com.example.foo","appName":"Foo"})");
  EXPECT_EQ(kelmora::json::dump(devtools::foreground_app_json({42, std::nullopt, std::nullopt})), R"({"processIdentifier":42})");
  // The performance value has the same fields, but its keys come out in alphabetical order.
  EXPECT_EQ(kelmora::json::dump(performance::foreground_process_value({42, "com.example.foo", "Foo"})),
            R"({"appName":"Foo","bundleIdentifier":"com.example.foo","processIdentifier":42})");
}

// ---- real tools ------------------------------------------------------------------------------

template <class T>
T wait_for(std::function<void(std::function<void(T)>)> start) {
  // Blocks the test until start's callback has delivered a value. The callback must run exactly
  // once: without it get waits forever, and a second set_value throws. T cannot be deduced from a
  // lambda, so callers name it.
  std::promise<T> promise;
  start([&](T value) { promise.set_value(std::move(value)); });
  return promise.get_future().get();
}

TEST(ForegroundAppTools, RealPsReadsTheCommandLineOfALiveProcess) {
  auto pool = std::make_shared<runtime::BlockingPool>();
  testing::TempDir dir;
  const auto bundle = dir.path() / "Devices" / kUdid / "data/Containers/Bundle/Application/G/Foo.app";
  std::filesystem::create_directories(bundle);
  const auto executable = bundle / "Foo";
  // A copy of sleep inside the bundle gives a live process whose command line has a real app path.
  std::filesystem::copy_file("/bin/sleep", executable);
  auto child = process::Child::spawn_quiet(executable.string(), {"30"});
  ASSERT_TRUE(child.ok());
  auto runner = blocking_pool_tool_runner(pool);
  using Text = error::Result<std::string>;
  auto command = wait_for<Text>([&](std::function<void(Text)> done) { process_command(runner, child->pid(), done); });
  ASSERT_TRUE(command.ok()) << command.error().message();
  EXPECT_EQ(*command, executable.string() + " 30");
  EXPECT_EQ(app_bundle_path_from_command(*command), bundle.string());
  child->kill();
  child->wait();
  // 2000000000 fits into a signed 32-bit id, so ps is really asked, but it is far above the ids a
  // system hands out. The ended child's own id could have been given to another process by now.
  auto gone = wait_for<Text>([&](std::function<void(Text)> done) { process_command(runner, 2'000'000'000, done); });
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Process 2000000000 is not running.");
}

TEST(ForegroundAppTools, HangingListingToolTimesOutAndIsReaped) {
  auto pool = std::make_shared<runtime::BlockingPool>();
  testing::TempDir dir;
  const auto overlay = dir.path() / "platform";
  std::filesystem::create_directories(overlay / "usr/bin");
  const auto xcrun = overlay / "usr/bin/xcrun";
  const auto pid_file = dir.path() / "xcrun.pid";
  // The shell writes its own id and then becomes sleep through exec, which keeps the id, so the
  // file names the very process that hangs. The unnamed stream closes at the end of this
  // statement, so the script is complete on disk before it is run.
  std::ofstream(xcrun) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec /bin/sleep 30\n";
  ::chmod(xcrun.c_str(), 0755);
  testing::ScopedSettings settings({{"KELMORA_PLATFORM_ROOT", overlay.string()}, {"PATH", "/usr/bin:/bin"}});
  auto runner = blocking_pool_tool_runner(pool);
  using Services = error::Result<std::vector<UIKitApplicationService>, std::string>;
  const auto started = Clock::now();
  auto listed = wait_for<Services>([&](std::function<void(Services)> done) { simulator_ui_application_services(runner, kUdid, done); });
  const auto took = Clock::now() - started;
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Timed out listing simulator UIKit applications.");
  // The lower bound shows that the full 1 s limit was waited out. The upper one leaves room for a
  // slow machine but stays well below the script's 30 s, so the call cannot have waited for sleep
  // to end.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  // The id is read from a file in the temporary directory, so this has to happen while dir still
  // exists.
  kelmora::testing::expect_process_reaped(pid_file);
}

}  // namespace
}  // namespace kelmora::foreground
