// Root recovery: the ranking of candidates, the probe points, the foreground UIKit application
// from launchctl listings (a stand-in xcrun in a platform root of the test's own), and the
// widget-renderer repairs over serialized roots with a process table of the test's own.
#include "native/accessibility/root_recovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::native::accessibility {
namespace {

namespace objc = platform::objc;
namespace fs = std::filesystem;
using Candidate = ZRPAXRootCandidate;

// The argument order is not the ranking order: pid comes first here but is the last tie-break,
// after the extension flag, area, hits and children. Fields that are not passed, such as the
// translation and the process path, keep their defaults.
Candidate candidate(std::int64_t pid, double area, std::int64_t hits, std::int64_t children, bool extension = false) {
  Candidate c;
  c.pid = pid;
  c.area = area;
  c.hitCount = hits;
  c.childCount = children;
  c.isExtension = extension;
  return c;
}

// Each row isolates one rule by letting the later rules favour the loser. In the first row the
// extension has the larger area, more hits, more children and the lower pid, and still loses.
// Areas count as equal when they differ by 1 or less: 102 against 100 decides by area, while 101
// against 100 falls through to the hits.
TEST(RootRecoveryRanking, RulesInOrder) {
  struct Case {
    const char* name;
    Candidate a, b;
    bool a_better;
  } cases[] = {
      {"a non-extension beats a larger extension", candidate(9, 10, 0, 0), candidate(1, 1000, 9, 9, true), true},
      {"an extension loses whatever its area", candidate(1, 1000, 9, 9, true), candidate(9, 10, 0, 0), false},
      {"area larger by more than 1", candidate(9, 102, 0, 0), candidate(1, 100, 5, 5), true},
      {"area smaller by more than 1", candidate(1, 100, 5, 5), candidate(9, 102, 0, 0), false},
      {"areas 1 apart: more hits", candidate(9, 101, 2, 0), candidate(1, 100, 1, 9), true},
      {"areas 1 apart, equal hits: more children", candidate(9, 100, 1, 3), candidate(1, 101, 1, 2), true},
      {"all equal: the lower pid", candidate(1, 100, 1, 1), candidate(9, 100, 1, 1), true},
      {"a positive pid over none", candidate(7, 100, 1, 1), candidate(0, 100, 1, 1), true},
      {"no pid under a positive one", candidate(-3, 100, 1, 1), candidate(7, 100, 1, 1), false},
      {"equal candidates: neither", candidate(4, 100, 1, 1), candidate(4, 100, 1, 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ZRPAXRootRecoveryCandidateIsBetter(&c.a, &c.b), c.a_better) << c.name;
  // A missing candidate loses to a real one, even one with no area, hits or children, so a search
  // for the best can start from null.
  Candidate any = candidate(1, 0, 0, 0);
  EXPECT_TRUE(ZRPAXRootRecoveryCandidateIsBetter(&any, nullptr));
  EXPECT_FALSE(ZRPAXRootRecoveryCandidateIsBetter(nullptr, &any));
}

TEST(RootRecoveryRanking, StoreKeepsTheBetterAndSortPutsTheBestFirst) {
  // The map holds one candidate per positive pid. The store call returns the candidate that is
  // kept, not the one passed in, which is how the next checks see that area 50 lost to 100 and
  // that 300 replaced it.
  ZRPAXRootRecoveryCandidates map;
  ZRPAXStoreRootRecoveryCandidate(map, candidate(5, 100, 0, 1));
  EXPECT_EQ(ZRPAXStoreRootRecoveryCandidate(map, candidate(5, 50, 0, 1)).area, 100);  // worse: kept out
  EXPECT_EQ(ZRPAXStoreRootRecoveryCandidate(map, candidate(5, 300, 0, 1)).area, 300);
  ZRPAXStoreRootRecoveryCandidate(map, candidate(3, 300, 2, 1));
  ZRPAXStoreRootRecoveryCandidate(map, candidate(8, 9000, 0, 0, true));
  // Candidates without a pid stay apart, keyed by their translation.
  auto a = candidate(0, 10, 0, 0), b = candidate(0, 20, 0, 0);
  // Two separate objects serve as keys. The candidates share pid 0, so without distinct
  // translations the second would compete with the first for one entry instead of being added
  // beside it.
  a.translation = objc::Class::create("T")->alloc();
  b.translation = objc::Class::create("T")->alloc();
  ZRPAXStoreRootRecoveryCandidate(map, a);
  ZRPAXStoreRootRecoveryCandidate(map, b);
  // Five entries remain from seven stores: pids 5, 3 and 8, plus the two without a pid. The three
  // stores for pid 5 share one entry.
  ASSERT_EQ(map.size(), 5u);
  std::vector<std::int64_t> order;
  std::vector<double> areas;
  for (const auto& c : ZRPAXSortedRootRecoveryCandidates(map)) {
    order.push_back(c.pid);
    areas.push_back(c.area);
  }
  // Pids 3 and 5 tie on area 300, and 3 leads with 2 hits to 0. The two without a pid follow by
  // area, 20 before 10. The extension comes last although its area of 9000 is the largest.
  EXPECT_EQ(order, (std::vector<std::int64_t>{3, 5, 0, 0, 8}));
  EXPECT_EQ(areas, (std::vector<double>{300, 300, 20, 10, 9000}));
}

// The points form three columns by five rows, with the column changing fastest, so an index is row
// times 3 plus column. Index 3 is therefore back at x 80 one row down, and index 14 is the last
// column of the last row. The hit-test cases below name points by these indexes, so a change of
// order changes what they mean.
TEST(RootRecoveryProbePoints, FifteenPointsRowByRow) {
  auto points = ZRPAXRootRecoveryHitTestPoints();
  ASSERT_EQ(points.size(), 15u);
  EXPECT_EQ(points[0], (objc::Point{80, 120}));
  EXPECT_EQ(points[1], (objc::Point{220, 120}));
  EXPECT_EQ(points[3], (objc::Point{80, 280}));
  EXPECT_EQ(points[14], (objc::Point{360, 840}));
}

TEST(LaunchctlValue, FirstMatchingLineTrimmed) {
  const std::string text = "\tstate = running\n  pid = 41 \n  spawn role = ui focal (foreground)\nempty = \n";
  EXPECT_EQ(ZRPAXLaunchctlValue(text, "state"), "running");
  EXPECT_EQ(ZRPAXLaunchctlValue(text, "pid"), "41");
  EXPECT_EQ(ZRPAXLaunchctlValue(text, "spawn role"), "ui focal (foreground)");
  // A key whose value is blank after trimming gives the same result as an absent key, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(ZRPAXLaunchctlValue(text, "empty"), std::nullopt);
  EXPECT_EQ(ZRPAXLaunchctlValue(text, "role"), std::nullopt);  // the key begins the line
  // The separator is an equals sign with space around it; a line written without the spaces is not
  // a match.
  EXPECT_EQ(ZRPAXLaunchctlValue("pid=4", "pid"), std::nullopt);
}

//! A platform root whose xcrun prints `listing.txt` for "print user/501" and
//! `services/<name>` for "print user/501/<name>", and logs every target it was asked for.
class ForegroundProbeTest : public ::testing::Test {
 protected:
  // The script expects the arguments simctl, spawn, the device, launchctl, print and the target,
  // in that order. A command of another shape exits with 64 before the log line is written, so it
  // never shows up in calls(). A service without a details file exits with 113 and prints nothing,
  // which is how a test makes a lookup fail.
  void SetUp() override {
    fs::create_directories(dir_.path() / "usr/bin");
    fs::create_directories(dir_.path() / "services");
    const auto xcrun = dir_.path() / "usr/bin/xcrun";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run. In the hang branch, exec replaces the shell with sleep
    // under the same pid, so the number in hang.pid is that of the process that really hangs.
    std::ofstream(xcrun) << "#!/bin/sh\n"
                            "dir=" << dir_.path().string() << "\n"
                            "[ \"$1 $2 $4 $5\" = \"simctl spawn launchctl print\" ] || exit 64\n"
                            "echo \"$3 $6\" >> \"$dir/calls.log\"\n"
                            "[ -f \"$dir/hang\" ] && { echo $$ > \"$dir/hang.pid\"; exec sleep 30; }\n"
                            "case \"$6\" in\n"
                            "  user/501) cat \"$dir/listing.txt\" ;;\n"
                            "  user/501/*) f=\"$dir/services/${6#user/501/}\"; [ -f \"$f\" ] || exit 113; cat \"$f\" ;;\n"
                            "  *) exit 64 ;;\n"
                            "esac\n";
    fs::permissions(xcrun, fs::perms::owner_all);
  }

  // Opening the stream truncates the file, so a second call replaces the listing instead of adding
  // to it. An empty text leaves a listing with no applications.
  void listing(const std::string& text) { std::ofstream(dir_.path() / "listing.txt") << text; }
  // The name becomes a file name as it stands, brackets and colon included, and must equal the
  // listed label exactly, because the script looks it up by the text after "user/501/".
  void service(const std::string& name, const std::string& details) {
    std::ofstream(dir_.path() / "services" / name) << details;
  }
  // One entry per accepted command, in the order they ran, as the device and the target. If
  // nothing was logged, the file does not exist and the result is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The declaration order matters: the initializer of settings_ reads dir_.path(), so dir_ has to
  // be constructed first. Destruction runs the other way, so the settings go before the directory
  // they point into.
  testing::TempDir dir_;
  testing::ScopedSettings settings_{{{"KELMORA_PLATFORM_ROOT", dir_.path().string()}, {"PATH", "/usr/bin:/bin"}}};
};

// Builds the details text in the "key = value" lines that ZRPAXLaunchctlValue reads. The values
// are strings so that a test can pass any text as a pid or a state; the active count defaults to
// 1.
std::string details(const std::string& state, const std::string& pid, const std::string& role,
                    const std::string& active = "1") {
  return "UIKitApplication:x = {\n\tactive count = " + active + "\n\tstate = " + state + "\n\tpid = " + pid +
         "\n\tspawn role = " + role + "\n}\n";
}

TEST_F(ForegroundProbeTest, FocalWidgetRendererKeepsScanningAndAFocalAppEndsIt) {
  listing("services = {\n"
          "\t   0      -\tUIKitApplication:com.example.zero[1][rb-legacy]\n"
          "\t 310      -\tUIKitApplication:com.apple.WidgetRenderer[a1][rb-legacy]\n"
          "\t 320      -\tUIKitApplication:com.example.app[b2][rb-legacy]\n"
          "\t 330      -\tUIKitApplication:com.example.later[c3][rb-legacy]\n"
          "\t 340      0\tUIKitApplication:com.example.exited[d4]\n"
          "\t 350      -\tcom.apple.other\n"
          "}\n");
  // The activity counts rise from 1 to 3 to 5 on purpose. If the scan went past the app, the later
  // entry would win on activity and the result would be 330 instead of 320.
  service("UIKitApplication:com.apple.WidgetRenderer[a1][rb-legacy]", details("running", "310", "ui focal", "1"));
  service("UIKitApplication:com.example.app[b2][rb-legacy]", details("running", "320", "ui focal", "3"));
  service("UIKitApplication:com.example.later[c3][rb-legacy]", details("running", "330", "ui focal", "5"));
  // Equal score: the app's higher activity ranks it first; the later entry is never asked.
  EXPECT_EQ(ZRPAXForegroundUIKitApplicationPID("UDID-1"), 320);
  // The whole log is compared, order included. It also proves that the entry listed with pid 0 is
  // passed over without a request for its details.
  EXPECT_EQ(calls(), (std::vector<std::string>{"UDID-1 user/501",
                                               "UDID-1 user/501/UIKitApplication:com.apple.WidgetRenderer[a1][rb-legacy]",
                                               "UDID-1 user/501/UIKitApplication:com.example.app[b2][rb-legacy]"}));
}

TEST_F(ForegroundProbeTest, DetailsDecideStatePidScoreAndTies) {
  // No entry here ends the scan early: the two with the focal role are ruled out by state or pid.
  // That leaves b and d with equal score and activity, and the lower pid wins, 12 against 40.
  // Entry e reports pid 9, which would win that tie, but its score of 0 keeps it out.
  listing(" 11 - UIKitApplication:a[1]\n"
          " 12 - UIKitApplication:b[2]\n"
          " 13 - UIKitApplication:c[3]\n"
          " 14 - UIKitApplication:d[4]\n"
          " 15 - UIKitApplication:e[5]\n"
          " 16 - UIKitApplication:f[6]\n");
  service("UIKitApplication:a[1]", details("exited", "11", "ui focal"));        // not running
  service("UIKitApplication:b[2]", details("running", "0", "ui", "2"));         // pid 0: the listed pid
  service("UIKitApplication:c[3]", details("running", "-5", "ui focal"));       // negative: skipped
  service("UIKitApplication:d[4]", details("running", "40", "ui", "2"));        // same score and activity, higher pid
  service("UIKitApplication:e[5]", details("running", "9", "background"));      // score 0
  // f has no details: skipped.
  EXPECT_EQ(ZRPAXForegroundUIKitApplicationPID("U"), 12);
}

// A result of 0 means that no application was found. The three causes tried here, no usable
// output, no usable pid and no tool to run, are not told apart.
TEST_F(ForegroundProbeTest, FailingOrSilentListingGivesNoPid) {
  // No listing file: the tool prints nothing and succeeds.
  EXPECT_EQ(ZRPAXForegroundUIKitApplicationPID("U"), 0);
  listing(" 0 - UIKitApplication:zero[1]\n -1 - UIKitApplication:minus[2]\n");
  service("UIKitApplication:zero[1]", details("running", "0", "ui focal"));
  EXPECT_EQ(ZRPAXForegroundUIKitApplicationPID("U"), 0);  // process 0 is never the app in front
  fs::remove(dir_.path() / "usr/bin/xcrun");
  EXPECT_EQ(ZRPAXForegroundUIKitApplicationPID("U"), 0);  // no tool at all
}

TEST_F(ForegroundProbeTest, ListingThatHangsIsEndedAtItsLimit) {
  std::ofstream(dir_.path() / "hang") << "";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZRPAXForegroundUIKitApplicationPID("U"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The tool was ended and reaped: its pid is gone (a zombie would still answer).
  long pid = 0;
  std::ifstream(dir_.path() / "hang.pid") >> pid;
  // This guard is needed before the kill below: pid would stay 0 if the file could not be read,
  // and kill with pid 0 addresses the test's own process group, which exists.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

//! Processes by pid, for the widget-renderer tests.
class FixtureProcesses : public ZRPAXProcessTable {
 public:
  // Each pair holds the executable path first and the process name second.
  explicit FixtureProcesses(std::map<std::int64_t, std::pair<std::string, std::string>> table) : table_(std::move(table)) {}
  // The count check gives an unknown pid an empty string and also keeps operator[] from adding an
  // entry for it.
  std::string executable_path(std::int64_t pid) override { return table_.count(pid) ? table_[pid].first : ""; }
  std::string process_name(std::int64_t pid) override { return table_.count(pid) ? table_[pid].second : ""; }

 private:
  std::map<std::int64_t, std::pair<std::string, std::string>> table_;
};

// Builds a serialized node as the repairs expect it. The frame goes through
// ZRPAXSetSerializedNodeFrame so that it is stored in the form the repairs read back. The role
// defaults to a button; the home roots that supply anchors pass AXApplication instead.
AXNode node(const std::string& label, objc::Rect frame, std::int64_t pid, std::vector<AXNode> children = {},
            const std::string& role = "AXButton") {
  AXNode n = AXNode::object();
  n["AXLabel"] = label;
  n["role"] = role;
  n["pid"] = pid;
  ZRPAXSetSerializedNodeFrame(n, frame);
  n["children"] = AXNode::array();
  for (auto& child : children) n["children"].push_back(std::move(child));
  return n;
}

// The pid is set on the candidate apart from the one in the node, so a caller passes it twice and
// the two should agree. An empty path leaves recognition to the process table or the node itself.
ZRPAXKeptRoot kept(AXNode root, std::int64_t pid, std::string path = "") {
  ZRPAXKeptRoot r{std::move(root), {}};
  r.candidate.pid = pid;
  r.candidate.processPath = std::move(path);
  return r;
}

// The node must have a frame: the optional is dereferenced without a check.
objc::Rect frame_of(const AXNode& n) { return *ZRPAXSerializedNodeFrame(n); }

//! A translator over a few apps: each answers with a frame of its own size, hit tests by probe
//! point and display.
objc::ObjectRef fake_translation(std::int64_t pid) {
  static const objc::ClassRef cls = objc::Class::create("FakeRecoveryTranslation");
  // Each call makes a new object, so two translations of one pid are different objects. A test
  // that compares translations therefore has to keep the one it passed in.
  auto t = cls->alloc();
  t->define_value("pid", pid);
  t->define_value("setBridgeDelegateToken:", objc::Value());
  return t;
}

// The sides map gives each app's square frame, so side 300 means area 90000 and a map entry is
// what lets an app have a root. The hits map goes from probe index and display to the pid found
// there. A pid found by a hit but absent from sides has no application object and no element.
objc::ObjectRef fake_translator(std::map<std::int64_t, double> sides, std::map<std::pair<int, std::int64_t>, std::int64_t> hits) {
  static const objc::ClassRef cls = objc::Class::create("FakeRecoveryTranslator");
  static const objc::ClassRef element_class = objc::Class::create("FakeRecoveryElement");
  auto translator = cls->alloc();
  translator->define("objectAtPoint:displayId:bridgeDelegateToken:", [hits](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
    const auto* p = args[0].get<objc::Point>();
    const auto points = ZRPAXRootRecoveryHitTestPoints();
    // A point that is not among the probe points gets the index 15, one past the last, which finds
    // nothing unless a test lists it.
    const int index = static_cast<int>(std::find(points.begin(), points.end(), *p) - points.begin());
    auto it = hits.find({index, *args[1].integer()});
    if (it == hits.end()) return objc::Value();
    return objc::Value(fake_translation(it->second));
  });
  translator->define("translationApplicationObjectForPid:", [sides](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
    const auto pid = *args[0].integer();
    return sides.count(pid) ? objc::Value(fake_translation(pid)) : objc::Value();
  });
  translator->define("macPlatformElementFromTranslation:", [sides](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
    // The element is chosen by the pid that the translation answers with, so the translation has
    // to be one made by fake_translation.
    const auto pid = *args[0].object()->invoke("pid")->integer();
    if (!sides.count(pid)) return objc::Value();
    auto element = element_class->alloc();
    element->define_value("accessibilityFrame", objc::Rect{{0, 0}, {sides.at(pid), sides.at(pid)}});
    element->define_value("accessibilityChildren", objc::Value(objc::Array{}));
    return objc::Value(element);
  });
  return translator;
}

TEST_F(ForegroundProbeTest, RecoveryJoinsTheForegroundAppAsIfItCameBeforeTheHits) {
  listing(" 20 - UIKitApplication:com.example.big[1]\n");
  service("UIKitApplication:com.example.big[1]", details("running", "20", "ui focal"));
  // Probe point 0 on display 1 and point 2 on display 0 hit app 20; point 1 hits app 10; point 3
  // hits process 0 and point 4 an app with no root, both passed over.
  auto translator = fake_translator({{10, 100}, {20, 300}}, {{{0, 1}, 20}, {{1, 0}, 10}, {{2, 0}, 20}, {{3, 0}, 0}, {{4, 0}, 30}});
  const auto first = fake_translation(10);
  // The first lookup's candidate is handed over while the hit tests are out, before any hit counts.
  std::vector<ZRPAXRootCandidate> handed;
  // The pair is the first lookup's translation and its display. App 10 thus has a candidate before
  // the hit tests, and its one hit is added to that candidate instead of making a second.
  auto roots = ZRPAXRecoverRoots(translator, "T", "U", std::make_pair(first, std::int64_t{0}), {}, {},
                                 [&](const ZRPAXRootCandidate& c) { handed.push_back(c); });
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].translation, first);
  // The copy handed over still has no hits, while the same app ends with one hit in the result
  // below.
  EXPECT_EQ(handed[0].hitCount, 0);
  EXPECT_EQ(handed[0].area, 10000);
  // Only apps 10 and 20 remain: process 0 is not an app, and app 30 is hit but has no entry in the
  // sides map.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].pid, 20);  // the larger app first
  EXPECT_EQ(roots[0].displayID, 0);  // the foreground app's candidate, on display 0…
  EXPECT_EQ(roots[0].hitCount, 2);   // …with the hits it took
  EXPECT_EQ(roots[0].area, 90000);
  EXPECT_EQ(roots[1].pid, 10);
  EXPECT_EQ(roots[1].hitCount, 1);

  // Without a foreground app the hit-made candidate keeps the display of its first hit.
  listing("");
  handed.clear();
  roots = ZRPAXRecoverRoots(translator, "T", "U", std::nullopt, {}, {},
                            [&](const ZRPAXRootCandidate& c) { handed.push_back(c); });
  EXPECT_TRUE(handed.empty());
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].pid, 20);
  EXPECT_EQ(roots[0].displayID, 1);
  EXPECT_EQ(roots[0].hitCount, 2);
}

// The slot of a hit test: its probe point's index times the three displays, plus its display.
std::size_t hit_test_slot(const std::vector<objc::Point>& points, const objc::Args& args) {
  // There are 15 points and 3 displays, so slots run from 0 to 44. Point 2 on display 1 is slot 7,
  // and slot 30 is point 10 on display 0. The order is the one in which hits would be asked for
  // one by one.
  const auto* p = args[0].get<objc::Point>();
  return static_cast<std::size_t>(std::find(points.begin(), points.end(), *p) - points.begin()) * 3 +
         static_cast<std::size_t>(*args[1].integer());
}

TEST_F(ForegroundProbeTest, HitTestsGoOutTogetherAndThoseBeforeGivingUpCount) {
  listing("");
  // Slots 0-5 (points 0 and 1 on every display) hit app 10; slot 30 (point 10) would hit app 20.
  auto translator = fake_translator({{10, 100}, {20, 300}}, {});
  const auto points = ZRPAXRootRecoveryHitTestPoints();
  // The hit tests run on several threads, so the counters, the set and the flag are touched only
  // under this mutex. Each wait releases it meanwhile, which lets the other hit tests record
  // themselves and wake the waiter. Every wait is bounded to 10 seconds, so broken concurrency
  // fails the test instead of hanging it.
  std::mutex mutex;
  std::condition_variable joined;
  int in_flight = 0, most = 0, calls = 0;
  std::set<std::size_t> asked;
  bool timed_out = false;
  // This takes the place of the hit test that fake_translator defined, which was given no hits.
  // The app and element lookups stay as they were, so apps 10 and 20 can still become roots.
  translator->define("objectAtPoint:displayId:bridgeDelegateToken:", [&](objc::Object&, const objc::Args& args) {
    const auto slot = hit_test_slot(points, args);
    {
      std::unique_lock lock(mutex);
      const bool first = calls++ == 0;
      asked.insert(slot);
      joined.notify_all();
      // Slot 6 times out as a request does, after the slots before it were asked.
      if (slot == 6) {
        joined.wait_for(lock, std::chrono::seconds(10), [&] {
          for (std::size_t s = 0; s < 6; ++s)
            if (!asked.count(s)) return false;
          return true;
        });
        timed_out = true;
      }
      // The peak is taken under the lock, right after this call joins those in flight. The
      // decrement comes only after the waits below, so two overlapping calls are sure to be seen
      // as 2.
      most = std::max(most, ++in_flight);
      joined.notify_all();
      // The first hit test waits for a second to be asked beside it (one after another, it
      // would wait out the bound).
      if (first) joined.wait_for(lock, std::chrono::seconds(10), [&] { return most > 1; });
      // The later hit tests in flight wait for slot 6 to be asked, whatever the threads' order.
      if (slot > 6) joined.wait_for(lock, std::chrono::seconds(10), [&] { return timed_out; });
    }
    std::int64_t pid = 0;
    if (slot < 6) pid = 10;
    if (slot == 30) pid = 20;
    std::lock_guard lock(mutex);
    --in_flight;
    return error::Result<objc::Value>(pid ? objc::Value(fake_translation(pid)) : objc::Value());
  });
  // Slot 6 goes unanswered: the later slot is never taken, the six before count.
  const auto give_up = [&] {
    std::lock_guard lock(mutex);
    return timed_out;
  };
  auto roots = ZRPAXRecoverRoots(translator, "T", "U", std::nullopt, {}, give_up);
  // At least two hit tests overlapped, and fewer than the full 45 were sent once give_up turned
  // true. The exact number depends on the threads, so only the bounds are checked.
  EXPECT_GE(most, 2);
  EXPECT_LT(calls, 45);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].pid, 10);
  // Slots 0 to 5 give app 10 one hit each. App 20 has no root at all, although slot 30 would have
  // hit it.
  EXPECT_EQ(roots[0].hitCount, 6);
}

TEST_F(ForegroundProbeTest, HitsCountUpToTheFirstUnansweredRequestAsIfAskedOneByOne) {
  listing("");
  struct Case {
    const char* name;
    std::map<std::size_t, std::int64_t> hits;  // slot -> pid
    std::optional<std::size_t> unanswered;     // this slot's request times out
    std::vector<std::size_t> asked_beside;     // the unanswered slot returns once these were asked
    bool frontmost_10 = false;                 // app 10 is the first lookup's candidate
    std::int64_t lookup_times_out = 0;         // this app's candidate lookup times out
    std::map<std::int64_t, std::int64_t> expected;  // pid -> hitCount
  };
  // Even slots hit app 10 and odd slots app 20. Slots 0 to 43 make 22 of each, and slot 44, the
  // last of the 45, is the one left unanswered.
  std::map<std::size_t, std::int64_t> alternating, around_three;
  for (std::size_t slot = 0; slot < 44; ++slot) alternating[slot] = slot % 2 ? 20 : 10;
  // The hits lie on both sides of slot 3, which times out. Slots 0, 1 and 2 count, giving 3; slots
  // 4, 5 and 6 are answered but come after it, so a result of 6 would mean that they were counted
  // too.
  for (std::size_t slot : {0, 1, 2, 4, 5, 6}) around_three[slot] = 10;
  std::vector<std::size_t> before_44(44);
  std::iota(before_44.begin(), before_44.end(), std::size_t{0});
  // App 10 is met first, in slot 0, and its lookup times out. Slots 1 and 2 hit app 20 but come
  // later, so the expected result holds no app at all.
  std::map<std::size_t, std::int64_t> after_zero{{0, 10}, {1, 20}, {2, 20}};
  const std::vector<Case> cases = {
      {"a late timeout keeps every slot before it", alternating, 44, before_44, false, 0, {{10, 22}, {20, 22}}},
      {"answers after a timeout do not count", around_three, 3, {4, 5, 6}, true, 0, {{10, 3}}},
      {"a lookup that times out ends the hits", after_zero, std::nullopt, {}, false, 10, {}},
  };
  const auto points = ZRPAXRootRecoveryHitTestPoints();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The translator, the mutex and the flag are made anew for each case, since a flag left true
    // by one case would make the next give up at once.
    auto translator = fake_translator({{10, 100}, {20, 300}}, {});
    std::mutex mutex;
    std::condition_variable asked;
    std::set<std::size_t> called;
    bool timed_out = false;
    translator->define("objectAtPoint:displayId:bridgeDelegateToken:", [&](objc::Object&, const objc::Args& args) {
      const auto slot = hit_test_slot(points, args);
      std::unique_lock lock(mutex);
      called.insert(slot);
      asked.notify_all();
      // Comparing with an empty optional is false, so in a case without an unanswered slot every
      // hit test is answered.
      if (slot == c.unanswered) {
        // A request times out after the slots before it were asked.
        asked.wait_for(lock, std::chrono::seconds(10), [&] {
          for (std::size_t s = 0; s < slot; ++s)
            if (!called.count(s)) return false;
          // Waiting for these slots forces the interesting order: they have been asked before the
          // timeout is reported, so leaving them out of the count cannot be an accident of timing.
          return std::all_of(c.asked_beside.begin(), c.asked_beside.end(), [&](auto s) { return called.count(s) > 0; });
        });
        timed_out = true;
        // A timeout looks like an ordinary empty answer. Only the flag, set before this return,
        // tells the recovery through give_up that the slot went unanswered and did not simply
        // miss.
        return error::Result<objc::Value>(objc::Value());
      }
      auto it = c.hits.find(slot);
      return error::Result<objc::Value>(it == c.hits.end() ? objc::Value() : objc::Value(fake_translation(it->second)));
    });
    // This replaces the lookup by pid and answers for any app except the one that times out. The
    // element lookup still knows only apps 10 and 20.
    translator->define("translationApplicationObjectForPid:", [&](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
      const auto pid = *args[0].integer();
      if (pid == c.lookup_times_out) {
        std::lock_guard lock(mutex);
        timed_out = true;
        return objc::Value();
      }
      return objc::Value(fake_translation(pid));
    });
    const auto give_up = [&] {
      std::lock_guard lock(mutex);
      return timed_out;
    };
    std::optional<std::pair<objc::ObjectRef, std::int64_t>> first;
    if (c.frontmost_10) first.emplace(fake_translation(10), 0);
    const auto roots = ZRPAXRecoverRoots(translator, "T", "U", first, {}, give_up);
    // The whole map is compared, so an unexpected extra root fails the case just as a wrong count
    // does.
    std::map<std::int64_t, std::int64_t> counted;
    for (const auto& root : roots) counted[root.pid] = root.hitCount;
    EXPECT_EQ(counted, c.expected);
  }
}

//! An element with a label, a frame and children, answering as the translator's elements do.
objc::ObjectRef labelled_element(std::int64_t pid, const std::string& label, objc::Rect frame, objc::Array children = {},
                                 const std::string& role = "AXButton") {
  // The translation made with each element lets code that starts from an element find the pid that
  // owns it, as it would from a hit test.
  static const objc::ClassRef cls = objc::Class::create("FakeLabelledElement");
  auto e = cls->alloc();
  e->define_value("accessibilityLabel", label);
  e->define_value("accessibilityRole", role);
  e->define_value("accessibilityFrame", frame);
  e->define_value("accessibilityChildren", objc::Value(std::move(children)));
  e->define_value("translation", objc::Value(fake_translation(pid)));
  return e;
}

TEST_F(ForegroundProbeTest, WidgetRootAtAPointMovesOntoTheAnchorUnderThePoint) {
  // The home screen (pid 100) shows a "Clock" widget at {100, 500, 200, 200}; the widget
  // renderer (pid 200) reports its own elements in a local space.
  ScopedProcessTable processes(std::make_shared<FixtureProcesses>(std::map<std::int64_t, std::pair<std::string, std::string>>{
      {100, {"/System/Library/CoreServices/SpringBoard.app/SpringBoard", "SpringBoard"}},
      {200, {"/System/Library/CoreServices/WidgetRenderer.app/WidgetRenderer", "WidgetRenderer"}}}));
  static const objc::ClassRef cls = objc::Class::create("FakePointTranslator");
  auto translator = cls->alloc();
  // Any point on display 0 hits the home screen's process; the other displays hit nothing. The
  // point therefore selects the anchor only through the frames of the elements below.
  translator->define("objectAtPoint:displayId:bridgeDelegateToken:", [](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
    return *args[1].integer() == 0 ? objc::Value(fake_translation(100)) : objc::Value();
  });
  translator->define("translationApplicationObjectForPid:", [](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
    return objc::Value(fake_translation(*args[0].integer()));
  });
  translator->define("macPlatformElementFromTranslation:", [](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
    const auto pid = *args[0].object()->invoke("pid")->integer();
    if (pid == 100)
      return objc::Value(labelled_element(100, "SpringBoard", {{0, 0}, {390, 844}},
                                          {labelled_element(100, "Clock", {{100, 500}, {200, 200}}),
                                           labelled_element(100, "Dock", {{0, 700}, {390, 144}})},
                                          "AXApplication"));
    return objc::Value(labelled_element(200, "Widgets", {{0, 0}, {100, 100}},
                                        {labelled_element(200, "Clock", {{10, 10}, {50, 50}})}));
  });

  std::vector<ZRPAXKeptRoot> roots;
  roots.push_back(kept(node("Widgets", {{0, 0}, {100, 100}}, 200, {node("Clock", {{10, 10}, {50, 50}}, 200)}), 200,
                       "/System/Library/CoreServices/WidgetRenderer.app/WidgetRenderer"));
  ZRPAXNormalizeWidgetRendererPointRoots(roots, translator, "T", "U", {150, 550});
  // The point {150, 550} lies inside the home screen's Clock, which spans x 100 to 300 and y 500
  // to 700, so the renderer's Clock takes that frame exactly.
  EXPECT_EQ(frame_of(roots[0].node["children"][0]), (objc::Rect{{100, 500}, {200, 200}}));
  // The root moves by the same mapping as its child. The scale is 200 / 50 = 4, so the origin is
  // 100 - 10 × 4 = 60 and 500 - 10 × 4 = 460, and the side of 100 becomes 400.
  EXPECT_EQ(frame_of(roots[0].node), (objc::Rect{{60, 460}, {400, 400}}));

  // No anchor holds the point: nothing moves.
  roots[0] = kept(node("Widgets", {{0, 0}, {100, 100}}, 200, {node("Clock", {{10, 10}, {50, 50}}, 200)}), 200,
                  "/System/Library/CoreServices/WidgetRenderer.app/WidgetRenderer");
  // The point {50, 50} is inside the home screen's own frame but in neither of its children, so
  // the application root does not serve as an anchor. The root was rebuilt first because the call
  // above changed it.
  ZRPAXNormalizeWidgetRendererPointRoots(roots, translator, "T", "U", {50, 50});
  EXPECT_EQ(frame_of(roots[0].node), (objc::Rect{{0, 0}, {100, 100}}));
}

class WidgetRepairTest : public ::testing::Test {
 protected:
  // Process 200 has a name but no path, so the tests recognise it as a widget renderer by its name
  // alone. Process 100 is an ordinary app, whose elements can serve as anchors.
  ScopedProcessTable processes_{std::make_shared<FixtureProcesses>(std::map<std::int64_t, std::pair<std::string, std::string>>{
      {100, {"/Applications/Home.app/Home", "Home"}},
      {200, {"", "WidgetRendererService"}},
      {300, {"/System/Library/CoreServices/SpringBoard.app/SpringBoard", "SpringBoard"}}})};
};

TEST_F(WidgetRepairTest, WidgetRendererTests) {
  // This candidate carries no hint of its own, so the next three results come from the node's pid
  // or its label. The extension flag and the process path are then each tried alone, with a node
  // that would not qualify by itself.
  Candidate plain;
  EXPECT_FALSE(ZRPAXSerializedRootLooksLikeWidgetRenderer(node("Home", {{0, 0}, {10, 10}}, 100), plain));
  EXPECT_TRUE(ZRPAXSerializedRootLooksLikeWidgetRenderer(node("Home", {{0, 0}, {10, 10}}, 200), plain));  // by name
  EXPECT_TRUE(ZRPAXSerializedRootLooksLikeWidgetRenderer(node("WidgetRenderer", {{0, 0}, {10, 10}}, 100), plain));
  Candidate extension;
  extension.isExtension = true;
  EXPECT_TRUE(ZRPAXSerializedRootLooksLikeWidgetRenderer(node("Home", {{0, 0}, {10, 10}}, 100), extension));
  Candidate by_path;
  by_path.processPath = "/x/com.apple.WidgetRenderer_Default";
  EXPECT_TRUE(ZRPAXSerializedRootLooksLikeWidgetRenderer(node("Home", {{0, 0}, {10, 10}}, 100), by_path));
  EXPECT_FALSE(ZRPAXPIDLooksLikeWidgetRenderer(0));
}

TEST_F(WidgetRepairTest, ChildMatchesAnAnchorOfItsLabelBelowTheScoreLimit) {
  // The score agrees with the sum of the absolute logarithms of the width and height ratios: ln
  // 1.04 + |ln 0.98| is about 0.0392 + 0.0202 = 0.0594, and ln 3 is about 1.0986. Equal sizes
  // score 0, and the origin plays no part in these values.
  EXPECT_NEAR(ZRPAXFrameSizeScore({{0, 0}, {100, 100}}, {{0, 0}, {104, 98}}), 0.0594, 0.001);
  EXPECT_NEAR(ZRPAXFrameSizeScore({{0, 0}, {100, 100}}, {{0, 0}, {300, 100}}), 1.0986, 0.001);
  struct Case {
    double width, height;
    bool moved;
  } cases[] = {{104, 98, true}, {300, 100, false}};
  for (const auto& c : cases) {
    std::vector<ZRPAXKeptRoot> roots;
    // The home app's Weather is the anchor, and the renderer's Weather has to match it by label
    // and by size. A child of 104 by 98 scores 0.0594 and moves; one of 300 by 100 scores 1.0986
    // and stays.
    roots.push_back(kept(node("Home", {{0, 0}, {390, 844}}, 100, {node("Weather", {{40, 500}, {100, 100}}, 100)},
                              "AXApplication"),
                         100));
    roots.push_back(kept(node("Widgets", {{0, 0}, {500, 500}}, 200, {node("Weather", {{10, 10}, {c.width, c.height}}, 200,
                                                                          {node("22°", {{20, 20}, {20, 10}}, 200)})}),
                         200));
    ZRPAXNormalizeWidgetRendererChildren(roots);
    const AXNode& child = roots[1].node["children"][0];
    if (c.moved) {
      EXPECT_EQ(frame_of(child), (objc::Rect{{40, 500}, {100, 100}}));
      // The subtree follows: origin (20-10) × 100/104 + 40, size scaled likewise.
      const auto grandchild = frame_of(child["children"][0]);
      // The x origin comes to about 49.615 and the height to about 10.204. Width and height have
      // their own factors, 100/104 and 100/98, so the subtree can be stretched unevenly.
      EXPECT_NEAR(grandchild.origin.x, 10 * 100.0 / 104 + 40, 1e-9);
      EXPECT_NEAR(grandchild.size.height, 10 * 100.0 / 98, 1e-9);
      EXPECT_EQ(roots[1].node["AXFrame"], "{{40, 500}, {100, 100}}");  // the root spans its children
    } else {
      EXPECT_EQ(frame_of(child), (objc::Rect{{10, 10}, {300, 100}}));
      EXPECT_EQ(frame_of(roots[1].node), (objc::Rect{{0, 0}, {500, 500}}));
    }
    EXPECT_EQ(frame_of(roots[0].node["children"][0]), (objc::Rect{{40, 500}, {100, 100}}));  // anchors stay
  }
}

TEST_F(WidgetRepairTest, TwoChildrenOfOneLabelTakeTwoAnchors) {
  std::vector<ZRPAXKeptRoot> roots;
  roots.push_back(kept(node("Home", {{0, 0}, {390, 844}}, 100,
                            {node("Clock", {{0, 100}, {200, 100}}, 100), node("Clock", {{0, 300}, {100, 100}}, 100)},
                            "AXApplication"),
                       100));
  roots.push_back(kept(node("Widgets", {{0, 0}, {500, 500}}, 200,
                            {node("Clock", {{0, 0}, {100, 100}}, 200), node("Clock", {{0, 0}, {100, 100}}, 200)}),
                       200));
  // The first child scores 0 against the 100 by 100 anchor and ln 2, about 0.693, against the wide
  // one, so it takes the former. An anchor is used once, which leaves the wide one to the second
  // child. Its 0.693 is still accepted, while 1.0986 is refused in the test above.
  ZRPAXNormalizeWidgetRendererChildren(roots);
  // The first takes the anchor of its size, the second the best of the rest.
  EXPECT_EQ(frame_of(roots[1].node["children"][0]), (objc::Rect{{0, 300}, {100, 100}}));
  EXPECT_EQ(frame_of(roots[1].node["children"][1]), (objc::Rect{{0, 100}, {200, 100}}));
  // The root becomes the union of its moved children: y runs from 100 to 400 and the width is the
  // larger 200.
  EXPECT_EQ(frame_of(roots[1].node), (objc::Rect{{0, 100}, {200, 300}}));
}

TEST_F(WidgetRepairTest, NoAnchorsNoChange) {
  std::vector<ZRPAXKeptRoot> roots;
  roots.push_back(kept(node("Widgets", {{0, 0}, {500, 500}}, 200, {node("Clock", {{0, 0}, {100, 100}}, 200)}), 200));
  // The full copy also catches a root that is resized without need: spanning its only child would
  // shrink it from 500 by 500 to 100 by 100. A renderer's own nodes do not count as anchors.
  const AXNode before = roots[0].node;
  ZRPAXNormalizeWidgetRendererChildren(roots);
  EXPECT_EQ(roots[0].node, before);
}

TEST_F(WidgetRepairTest, WebContentRootWithABlankLabel) {
  struct Case {
    AXNode label;
    std::string path;
    AXNode expected;
  } cases[] = {
      {"  ", "/x/WebContentExtension.appex/WebContent", "WebKit WebContent"},
      {nullptr, "/x/com.apple.WebKit.WebContent", "WebKit WebContent"},
      {"Page", "/x/com.apple.WebKit.WebContent", "Page"},
      {7, "/x/com.apple.WebKit.WebContent", 7},
      {"", "/Applications/Home.app/Home", ""},
  };
  for (const auto& c : cases) {
    auto root = kept(node("", {{0, 0}, {1, 1}}, 1), 1, c.path);
    // The label is set here and not through node() because that takes only a string, while the
    // cases also need null and a number. Blank text and null are replaced; the number 7 is kept as
    // it is, and so is an empty label when the path is not one of web content.
    root.node["AXLabel"] = c.label;
    ZRPAXApplyWebContentLabel(root);
    EXPECT_EQ(root.node["AXLabel"], c.expected) << c.path;
  }
  auto without = kept(node("", {{0, 0}, {1, 1}}, 1), 1, "/x/com.apple.WebKit.WebContent");
  // A node without the key is treated like one with a blank label: the key is created.
  without.node.erase("AXLabel");
  ZRPAXApplyWebContentLabel(without);
  EXPECT_EQ(without.node["AXLabel"], "WebKit WebContent");
}

TEST(ProcessTable, ThisProcessAndProcessZero) {
  ZRPAXHostProcessTable table;
  const std::string path = table.executable_path(::getpid());
  // This ties the test to the name of its executable: if the test binary is renamed, the expected
  // ending has to change with it.
  EXPECT_TRUE(path.ends_with("/native_tests")) << path;
  EXPECT_FALSE(table.process_name(::getpid()).empty());
  // Zero and negative pids name no single process, so the path for them is empty.
  EXPECT_EQ(ZRPAXProcessPathForPID(0), "");
  EXPECT_EQ(ZRPAXProcessPathForPID(-1), "");
}

}  // namespace
}  // namespace kelmora::native::accessibility
