// Apps, pasteboard, URLs, appearance and recent logs: the log window and cap rules, the
// "KelMora.Simctl" errors the stand-in's faults produce, and the whole road on a booted device
// (device host, launched app processes, ditto for archives).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_fixtures.hpp"
#include "fd/unique_fd.hpp"
#include "native/simctl/simctl.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_set.hpp"
#include "process/run.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::native::simctl {
namespace {

namespace coresim = platform::coresim;
namespace fs = std::filesystem;

TEST(RecentLogWindow, RoundsUpWithinOneToEighteenHundredSeconds) {
  // The value is rounded up and then held between 1 and 1800: 12.5 becomes 13, and 1800.2 would
  // become 1801 but is cut to 1800. Zero and negatives rise to 1. NaN, which fails every ordered
  // comparison, must end at 1 too.
  const std::pair<double, const char*> cases[] = {{0.2, "1s"},  {0, "1s"},      {12.0, "12s"},   {12.5, "13s"},
                                                  {2500, "1800s"}, {-3, "1s"}, {std::nan(""), "1s"}, {1800.2, "1800s"}};
  for (const auto& [seconds, argument] : cases) EXPECT_EQ(recent_log_window_argument(seconds), argument) << seconds;
}

TEST(RecentLogEntries, SkipsWhatIsNoObjectAndKeepsTheNewestUpToTheCap) {
  // Five of these lines are JSON objects. The column header, the blank line, the broken object and
  // the array are dropped without an error, while surrounding blanks, a carriage return and a
  // missing final newline do no harm.
  const std::string output =
      "Timestamp               Thread     Type        Activity\n"
      "{\"timestamp\":\"t1\",\"messageType\":\"Info\",\"processImagePath\":\"/usr/bin/foo\",\"processID\":7,"
      "\"subsystem\":\"s\",\"category\":\"c\",\"eventMessage\":\"one\",\"formatString\":\"fmt\"}\n"
      "\n"
      "  {\"timestamp\":\"t2\",\"formatString\":\"two\"}  \r\n"
      "{not json}\n"
      "[1,2]\n"
      "{\"timestamp\":\"t3\",\"processImagePath\":5,\"eventMessage\":\"three\"}\n"
      "{\"timestamp\":\"t4\",\"processImagePath\":\"/Apps/Bar.app/Bar/\",\"eventMessage\":\"four\"}\n"
      "{\"timestamp\":\"t5\"}";
  // A cap of 0 means no cap.
  auto all = recent_log_entries_from_output(output, 0);
  ASSERT_EQ(all.size(), 5u);
  // Comparing the dumped text checks the order of the keys as well as their values. The process is
  // the last part of the image path, so /usr/bin/foo gives "foo".
  EXPECT_EQ(kelmora::json::dump(all[0]),
            R"({"timestamp":"t1","level":"Info","process":"foo","pid":7,"subsystem":"s","category":"c","message":"one"})");
  // An entry with only a timestamp and a format string shows the defaults: level "Default",
  // process "unknown", a null pid, empty strings, and the format string in place of the absent
  // message.
  EXPECT_EQ(kelmora::json::dump(all[1]),
            R"({"timestamp":"t2","level":"Default","process":"unknown","pid":null,"subsystem":"","category":"","message":"two"})");
  // A path that is a number counts as absent, and the trailing slash in the next entry still
  // yields "Bar".
  EXPECT_EQ(all[2]["process"], "unknown");
  EXPECT_EQ(all[3]["process"], "Bar");
  EXPECT_EQ(all[4]["message"], "");

  // The cap drops entries from the old end and keeps the order, so 2 of the five leaves t4
  // followed by t5.
  auto newest = recent_log_entries_from_output(output, 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["timestamp"], "t4");
  EXPECT_EQ(newest[1]["timestamp"], "t5");
}

// dir_ is declared first because the settings and the device set are built from its path. TMPDIR
// gets a directory of its own so that the archive test can require it to be empty after an
// install.
class SimctlAppsTest : public ::testing::Test {
 protected:
  SimctlAppsTest()
      : settings_({{"PATH", "/usr/bin:/bin"},
                   {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY},
                   {"KELMORA_DEVICE_SET", (dir_.path() / "Devices").string()},
                   {"KELMORA_PLATFORM_LOG_DIR", dir_.path().string()},
                   {"TMPDIR", (dir_.path() / "tmp").string()},
                   {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}}),
        set_(dir_.path() / "Devices") {
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "Devices");
  }

  void SetUp() override {
    auto catalog = coresim::load_device_catalog();
    ASSERT_TRUE(catalog.ok());
    const auto* type = catalog->device_type("iPhone SE (3rd generation)");
    ASSERT_TRUE(type);
    auto device = set_.create("Apps", *type, *catalog->runtime_for_family(type->family));
    ASSERT_TRUE(device.ok());
    udid_ = device->udid;
  }

  // Only a device that still has a host is shut down, so tests that did not boot pass through.
  // This runs before the members are destroyed, while the settings and the device's files are
  // still in place.
  void TearDown() override {
    if (set_.host(udid_)) EXPECT_TRUE(coresim::shutdown_device(set_, udid_).ok());
  }

  // A failed ASSERT here returns from this helper only; the test that called it goes on.
  void boot() { ASSERT_TRUE(coresim::boot_device(set_, udid_).ok()); }

  // Each call rewrites the file, so one verb at a time is faulted and the previous fault is gone.
  // The fault then stays in force until the next call or until the file is removed. The temporary
  // stream closes at the end of the statement, so the file is complete before a tool starts.
  void fault(const char* verb, nlohmann::json entry) {
    std::ofstream(set_.root() / "simctl-faults.json") << kelmora::json::dump(nlohmann::json{{verb, entry}});
  }

  // Needs a booted device, as the host is dereferenced without a check. Each call connects anew
  // and returns a snapshot, so a test has to call it again after every change. EXPECT is used
  // because gtest's ASSERT cannot return from a function with a value.
  nlohmann::json scene() {
    auto client = coresim::DeviceHostClient::connect(set_.host(udid_)->socket);
    EXPECT_TRUE(client.ok());
    auto text = (*client)->scene_json();
    EXPECT_TRUE(text.ok());
    return kelmora::json::parse_nlohmann(*text);
  }

  //! Command lines of live processes that mention `needle`.
  static std::vector<std::string> processes_with(const std::string& needle) {
    // The needle should be text that the test's own command line lacks, since /proc lists the test
    // process as well, also under "self". Paths inside the temporary directory meet this.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // A process may end between the listing and the read: its entry then reads as empty.
      kelmora::fd::UniqueFd file(::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
      // Entries of /proc that are not processes have no cmdline file below them, so the line stays
      // empty and matches no needle with text in it.
      std::string line;
      char chunk[4096];
      ssize_t got;
      while (file && (got = ::read(file.get(), chunk, sizeof chunk)) > 0) line.append(chunk, static_cast<std::size_t>(got));
      // The kernel separates the arguments with NUL bytes. As blanks, they let a caller compare
      // several arguments as one string, such as the executable followed by " --udid ".
      std::replace(line.begin(), line.end(), '\0', ' ');
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  fs::path data() const { return set_.device_dir(udid_) / "data"; }

  kelmora::testing::TempDir dir_;
  kelmora::testing::ScopedSettings settings_;
  coresim::DeviceSet set_;
  std::string udid_;
  ZRPSimctl simctl_;
};

TEST_F(SimctlAppsTest, StandInFaultsGiveTheCodesAndTexts) {
  boot();
  // Each row names the faulted verb, the call that uses it, the expected code and the text used
  // when the tool prints nothing. The appearance read and the log read share code 10, so the
  // description is what tells them apart.
  struct Case {
    const char* verb;
    std::function<error::Result<void, NativeError>()> call;
    std::int64_t code;
    const char* fallback;
  };
  // Drops the value of a successful result, so that calls returning text or log entries fit the
  // same function type as those returning nothing.
  auto ok = [](auto result) -> error::Result<void, NativeError> {
    if (!result.ok()) return std::move(result).error();
    return {};
  };
  // The test makes no bundle at this path. The .app ending selects the bundle road, and the error
  // expected is the one from the faulted tool.
  const std::string app = (dir_.path() / "X.app").string();
  const Case cases[] = {
      {"install", [&] { return simctl_.installAppAtPath(app, udid_); }, 15, "Unable to install app in simulator."},
      {"uninstall", [&] { return simctl_.uninstallBundleID("com.example.x", udid_); }, 16,
       "Unable to uninstall app from simulator."},
      {"pbcopy", [&] { return simctl_.setPasteboardText("x", udid_); }, 17, "Unable to write simulator pasteboard."},
      {"pbpaste", [&] { return ok(simctl_.pasteboardTextForSimulatorUDID(udid_)); }, 18,
       "Unable to read simulator pasteboard."},
      {"openurl", [&] { return simctl_.openURL("https://example.com", udid_); }, 6, "Unable to open URL in simulator."},
      {"launch", [&] { return simctl_.launchBundleID("com.example.x", udid_); }, 7, "Unable to launch app in simulator."},
      {"ui", [&] { return simctl_.toggleAppearanceForSimulatorUDID(udid_); }, 10, "Unable to read simulator appearance."},
      {"spawn", [&] { return ok(simctl_.recentLogEntriesForSimulatorUDID(udid_, 5, 0)); }, 10,
       "Unable to read simulator logs."},
  };
  for (const auto& c : cases) {
    for (bool with_text : {true, false}) {
      // Each verb fails twice. With text on stderr the description is that text unchanged, final
      // newline included; with a status alone it is the fallback from the row.
      fault(c.verb, with_text ? nlohmann::json{{"status", 2}, {"stderr", "tool said no\n"}} : nlohmann::json{{"status", 1}});
      auto result = c.call();
      ASSERT_FALSE(result.ok()) << c.verb;
      EXPECT_EQ(result.error().domain, kSimctlDomain) << c.verb;
      EXPECT_EQ(result.error().code, c.code) << c.verb;
      EXPECT_EQ(result.error().description, with_text ? "tool said no\n" : c.fallback) << c.verb;
    }
  }
  // Here the tool succeeds and the answer itself is the refusal. The leading blank, the newline
  // and the mixed case show that the answer is trimmed and compared without regard to case.
  fault("ui", {{"status", 0}, {"stdout", " UnSupported\n"}});
  auto unsupported = simctl_.toggleAppearanceForSimulatorUDID(udid_);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().code, 11);
  EXPECT_EQ(unsupported.error().description, "This simulator runtime does not support appearance switching.");

  for (bool with_text : {true, false}) {
    // This key faults only the write. Writing it also replaced the "ui" fault, so the read before
    // it succeeds and the toggle gets as far as code 12.
    fault("ui appearance set", with_text ? nlohmann::json{{"status", 1}, {"stderr", "set failed\n"}} : nlohmann::json{{"status", 1}});
    auto set = simctl_.toggleAppearanceForSimulatorUDID(udid_);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().code, 12);
    EXPECT_EQ(set.error().description, with_text ? "set failed\n" : "Unable to set simulator appearance.");
  }

  // A wrong file type shares code 15 with a failed install, so only the description separates the
  // two. The fault still on file belongs to another verb.
  auto other = simctl_.installAppAtPath((dir_.path() / "thing.zip").string(), udid_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code, 15);
  EXPECT_EQ(other.error().description, "iOS simulator install expects an `.app` bundle or `.ipa` archive.");
}

// No fault is set and boot() is not called, so the refusal comes from the tool's normal behaviour.
// The text is searched for, not compared whole, as the tool may print more around it.
TEST_F(SimctlAppsTest, ShutDownDeviceRefusesWithTheToolsText) {
  auto result = simctl_.setPasteboardText("x", udid_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 17);
  EXPECT_NE(result.error().description.find("Unable to lookup in current state: Shutdown"), std::string::npos);
}

TEST_F(SimctlAppsTest, AppsRunAsProcessesOpenURLsAndLog) {
  boot();
  const auto source = kelmora::testing::make_app(
      dir_.path() / "src", {.name = "Greeter", .bundle_id = "com.example.greeter", .scheme = "greeter",
                            .output = {"greeter started", "ready for input"}});
  ASSERT_TRUE(simctl_.installAppAtPath(source.string(), udid_).ok());
  const auto containers = data() / "Containers/Bundle/Application";
  // The container's directory name is not known beforehand. Requiring exactly one entry makes it
  // right to take the first one as this app's container.
  ASSERT_EQ(std::distance(fs::directory_iterator(containers), fs::directory_iterator()), 1);
  const fs::path installed = fs::directory_iterator(containers)->path() / "Greeter.app";
  EXPECT_TRUE(fs::exists(installed / "Info.plist"));
  EXPECT_EQ(scene()["installedApps"], nlohmann::json::array({"Greeter"}));

  // The tool itself: output redirected by --stdout, then terminate ends the app.
  const std::string xcrun = std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/xcrun";
  const auto out_file = dir_.path() / "app.out";
  auto launched = kelmora::process::run(xcrun, {"simctl", "launch", "--stdout=" + out_file.string(), "--stderr=/dev/null", udid_,
                                       "com.example.greeter"});
  ASSERT_TRUE(launched.ok());
  ASSERT_EQ(launched->status, 0) << launched->stderr_text;
  // simctl launch prints the bundle identifier and then the process id, and only the identifier
  // can be known in advance.
  EXPECT_TRUE(launched->stdout_text.starts_with("com.example.greeter: ")) << launched->stdout_text;
  std::string written;
  // Launching does not wait for the app's output, so the file is polled up to 100 times at 20 ms,
  // about two seconds. Every pass replaces what was read before, so no line is counted twice.
  for (int i = 0; i < 100 && written.find("ready for input") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(out_file);
    written.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(written, "greeter started\nready for input\n");
  auto ended = kelmora::process::run(xcrun, {"simctl", "terminate", udid_, "com.example.greeter"});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->status, 0) << ended->stderr_text;
  EXPECT_TRUE(processes_with(installed.string()).empty());  // terminate returns once it has gone
  // Ending an app that is not running is an error with its own status, not a quiet success.
  auto again = kelmora::process::run(xcrun, {"simctl", "terminate", udid_, "com.example.greeter"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 3);
  EXPECT_NE(again->stderr_text.find("found nothing to terminate"), std::string::npos);

  ASSERT_TRUE(simctl_.launchBundleID("com.example.greeter", udid_).ok());
  // Exactly one process is expected because the earlier launch was terminated. A second one would
  // mean that the app was started twice.
  auto running = processes_with(installed.string());
  ASSERT_EQ(running.size(), 1u);
  // The app's argument vector: its executable inside the installed bundle comes first.
  EXPECT_TRUE(running[0].starts_with((installed / "Greeter").string() + " --udid " + udid_)) << running[0];
  EXPECT_EQ(scene()["foreground"]["title"], "Greeter");

  ASSERT_TRUE(simctl_.openURL("greeter://hello?x=1", udid_).ok());
  EXPECT_EQ(processes_with(installed.string()).size(), 1u) << "a running app takes the URL itself";
  // A web address moves the foreground from the app to the browser, whereas a scheme that no app
  // claims is refused with code 6.
  ASSERT_TRUE(simctl_.openURL("https://example.com/page", udid_).ok());
  auto front = scene()["foreground"];
  EXPECT_EQ(front["kind"], "browser");
  EXPECT_EQ(front["url"], "https://example.com/page");
  auto refused = simctl_.openURL("nothing-claims-this:x", udid_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 6);

  // The log: the launch, the app's own output (its process named after its executable), the URLs.
  std::vector<nlohmann::ordered_json> entries;
  // Log lines can arrive after the calls that caused them, so the log is read up to 50 times with
  // 50 ms between reads, stopping at five entries. That count is asserted again further down, as
  // the loop can also end by running out of tries.
  for (int i = 0; i < 50; ++i) {
    auto read = simctl_.recentLogEntriesForSimulatorUDID(udid_, 60, 0);
    ASSERT_TRUE(read.ok()) << read.error().description;
    entries = *read;
    if (entries.size() >= 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> messages;
  // Joining process and message lets one search check both the text and the process it is credited
  // to.
  for (const auto& e : entries) messages.push_back(e["process"].get<std::string>() + ": " + e["message"].get<std::string>());
  auto has = [&](const std::string& text) { return std::find(messages.begin(), messages.end(), text) != messages.end(); };
  EXPECT_TRUE(has("Greeter: greeter started")) << kelmora::json::dump(nlohmann::json(messages));
  EXPECT_TRUE(has("Greeter: ready for input"));
  EXPECT_TRUE(has("SpringBoard: Opened greeter://hello?x=1 in com.example.greeter"));
  EXPECT_TRUE(has("SpringBoard: Opened https://example.com/page in com.apple.mobilesafari"));
  ASSERT_GE(entries.size(), 5u);
  // The cap also holds on the full road: of the two entries kept, the last is the newest one of
  // the uncapped read.
  auto capped = simctl_.recentLogEntriesForSimulatorUDID(udid_, 60, 2);
  ASSERT_TRUE(capped.ok());
  ASSERT_EQ(capped->size(), 2u);
  EXPECT_EQ((*capped)[1]["message"], entries.back()["message"]);
  // Half a second is rounded up to the one-second minimum. The returned entries would not show
  // that, so the argument is looked up in the tool's call log, which the fixture's log setting
  // places in dir_.
  ASSERT_TRUE(simctl_.recentLogEntriesForSimulatorUDID(udid_, 0.5, 0).ok());
  std::ifstream calls(dir_.path() / "xcrun.log");
  std::string call_log((std::istreambuf_iterator<char>(calls)), {});
  EXPECT_NE(call_log.find("simctl spawn " + udid_ + " log show --style ndjson --last 1s --info --debug"),
            std::string::npos);

  // Uninstalling ends the app and removes its container.
  ASSERT_TRUE(simctl_.uninstallBundleID("com.example.greeter", udid_).ok());
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_TRUE(processes_with(installed.string()).empty());  // uninstall returns once it has gone
  EXPECT_EQ(scene()["installedApps"], nlohmann::json::array());
}

// clearState's road: only what the app's own data container holds goes, links are removed and
// never followed, and a new build of the app keeps its data.
TEST_F(SimctlAppsTest, ClearAppDataEmptiesOnlyTheAppsContainerAndAReinstallKeepsIt) {
  boot();
  const auto source = kelmora::testing::make_app(dir_.path() / "src", {.name = "Greeter", .bundle_id = "com.example.greeter"});
  ASSERT_TRUE(simctl_.installAppAtPath(source.string(), udid_).ok());
  ASSERT_TRUE(simctl_.launchBundleID("com.example.greeter", udid_).ok());
  const std::string xcrun = std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/xcrun";
  auto printed = kelmora::process::run(xcrun, {"simctl", "get_app_container", udid_, "com.example.greeter", "data"});
  ASSERT_TRUE(printed.ok());
  ASSERT_EQ(printed->status, 0) << printed->stderr_text;
  // The tool prints the path followed by a newline, which would otherwise become part of the path.
  const fs::path container = printed->stdout_text.substr(0, printed->stdout_text.find('\n'));
  // Asserted before anything is written: the lines below create files in this directory and then
  // have it emptied, so it has to lie inside this device's data.
  ASSERT_TRUE(container.string().starts_with((data() / "Containers/Data/Application/").string())) << container;
  fs::create_directories(container / "Documents");
  std::ofstream(container / "Documents" / "session.json") << "{}";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  // The link gives clearing a way out of the container. Only the link may go; keep.txt behind it
  // has to survive.
  fs::create_directory_symlink(outside, container / "Shared");

  ASSERT_TRUE(simctl_.installAppAtPath(source.string(), udid_).ok());
  EXPECT_TRUE(fs::exists(container / "Documents" / "session.json")) << "a new build keeps the app's data";

  // The app is launched again so that clearing has a running process to stop.
  ASSERT_TRUE(simctl_.launchBundleID("com.example.greeter", udid_).ok());
  ASSERT_TRUE(simctl_.clearAppData("com.example.greeter", udid_).ok());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(container)) left.push_back(entry.path().filename().string());
  // The container itself and its metadata file stay. Documents, with the session file in it, and
  // the Shared link are gone.
  EXPECT_EQ(left, std::vector<std::string>{".com.apple.mobile_container_manager.metadata.plist"});
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  const std::string app_path = (data() / "Containers/Bundle").string();
  // The terminate it runs returns once the app's process has gone.
  EXPECT_TRUE(processes_with(app_path).empty()) << "clearing stops the app";

  // The two dotted names would climb out of the container directory if they were joined to a path.
  // They get the same code 25 as an app that is not installed.
  for (const char* unknown : {"com.example.none", "..", "../.."}) {
    auto refused = simctl_.clearAppData(unknown, udid_);
    ASSERT_FALSE(refused.ok()) << unknown;
    EXPECT_EQ(refused.error().code, 25) << unknown;
  }
  EXPECT_TRUE(fs::exists(container));

  // A tool that names some other directory (the device's data, a link to the container) gets
  // nothing removed.
  const fs::path link = dir_.path() / "container-link";
  fs::create_directory_symlink(container, link);
  // The container was emptied above, so it needs a new file that a wrongly accepted path would
  // delete.
  std::ofstream(container / "kept.txt") << "kept";
  // The first path is a real directory of the device but no app container. The second leads to the
  // right container, but through a link, and is refused all the same.
  for (const fs::path& printed_dir : {data(), link}) {
    fault("get_app_container", {{"status", 0}, {"stdout", printed_dir.string() + "\n"}});
    auto refused = simctl_.clearAppData("com.example.greeter", udid_);
    ASSERT_FALSE(refused.ok()) << printed_dir;
    EXPECT_EQ(refused.error().code, 25);
    EXPECT_EQ(refused.error().description, "Unable to find the app's data container.");
  }
  // The fault would otherwise outlive the loop; removing the file returns the tool to its normal
  // answers before the uninstall.
  fs::remove(set_.root() / "simctl-faults.json");
  EXPECT_TRUE(fs::exists(data() / "Containers/Bundle/Application"));
  EXPECT_TRUE(fs::exists(container / "kept.txt"));

  ASSERT_TRUE(simctl_.uninstallBundleID("com.example.greeter", udid_).ok());
  EXPECT_FALSE(fs::exists(container)) << "the app's data goes with it";
}

TEST_F(SimctlAppsTest, PasteboardAndAppearanceChangeTheScene) {
  boot();
  // Multi-byte characters, an inner newline and trailing blanks must come back byte for byte, so
  // neither the write nor the read may trim the text or add a newline.
  const std::string text = "Grüße, 世界 👋\n  trailing blanks  ";
  ASSERT_TRUE(simctl_.setPasteboardText(text, udid_).ok());
  auto read = simctl_.pasteboardTextForSimulatorUDID(udid_);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, text);
  EXPECT_EQ(scene()["pasteboard"], text);
  // Empty text is a valid value: reading it back gives an empty string, not an error.
  ASSERT_TRUE(simctl_.setPasteboardText("", udid_).ok());
  EXPECT_EQ(*simctl_.pasteboardTextForSimulatorUDID(udid_), "");

  EXPECT_EQ(scene()["appearance"], "light");
  // Toggling twice shows that the new value is derived from the current one: light turns dark, and
  // dark turns light again.
  ASSERT_TRUE(simctl_.toggleAppearanceForSimulatorUDID(udid_).ok());
  EXPECT_EQ(scene()["appearance"], "dark");
  ASSERT_TRUE(simctl_.toggleAppearanceForSimulatorUDID(udid_).ok());
  EXPECT_EQ(scene()["appearance"], "light");
}

TEST_F(SimctlAppsTest, ConcurrentPasteboardWritesNeverWaitForAnotherChild) {
  boot();
  // Each round starts two pasteboard writers and a slow listing together: a child that inherited
  // a writer's pipe would keep that writer's tool from seeing the end of its input, so the writer
  // would end only after the listing.
  fault("list", {{"delayMs", 4000}});
  for (int round = 0; round < 4; ++round) {
    std::atomic<int> succeeded{0};
    std::atomic<bool> listed{false};
    std::thread listing([&] {
      (void)ZRPSimctl().listSimulatorsWithError(10);
      listed = true;
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the thread may still be
      // starting. The other captures outlive the threads, which are all joined within the round.
      writers.emplace_back([&, i] {
        if (ZRPSimctl().setPasteboardText("writer " + std::to_string(i), udid_).ok()) ++succeeded;
      });
    }
    for (auto& w : writers) w.join();
    // The flag is read after the writers are joined and before the listing is, which is what makes
    // it a measure of who waited. EXPECT is needed here: leaving the test with the listing thread
    // unjoined would end the process.
    EXPECT_FALSE(listed.load()) << "round " << round << ": a writer waited for another child";
    listing.join();
    EXPECT_EQ(succeeded, 2);
  }
  auto text = ZRPSimctl().pasteboardTextForSimulatorUDID(udid_);
  // The writers finish in no fixed order, so either text is right, but it must be one of them
  // whole.
  EXPECT_TRUE(*text == "writer 0" || *text == "writer 1") << *text;
}

TEST_F(SimctlAppsTest, ArchivesInstallTheFirstPayloadBundle) {
  boot();
  const auto src = dir_.path() / "src";
  auto upper = kelmora::testing::payload_members(kelmora::testing::make_app(src, {.name = "B", .bundle_id = "com.example.b"}));
  auto lower = kelmora::testing::payload_members(kelmora::testing::make_app(src, {.name = "a", .bundle_id = "com.example.a"}));
  // B's members come first in the archive, and "B" also sorts before "a" by byte value. Installing
  // "a" therefore shows that the first bundle is chosen by name without regard to case. The
  // upper-case .IPA ending is accepted in the same way.
  upper.insert(upper.end(), lower.begin() + 1, lower.end());
  kelmora::testing::write_zip(dir_.path() / "Two.IPA", upper);
  ASSERT_TRUE(simctl_.installAppAtPath((dir_.path() / "Two.IPA").string(), udid_).ok());
  EXPECT_EQ(scene()["installedApps"], nlohmann::json::array({"a"}));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp")) << "the extraction directory is removed";

  // The first archive has no Payload directory at all. The second has one, but its x.app is a
  // plain file, and only a directory counts as a bundle.
  struct Case {
    std::vector<kelmora::testing::ZipMember> members;
    const char* message;
  } cases[] = {
      {{{"Other/", "", ""}, {"Other/x.txt", "x", ""}}, "IPA archive did not contain a Payload directory."},
      {{{"Payload/", "", ""}, {"Payload/x.app", "plain file", ""}}, "IPA archive did not contain a Payload/*.app bundle."},
  };
  for (const auto& c : cases) {
    kelmora::testing::write_zip(dir_.path() / "bad.ipa", c.members);
    auto result = simctl_.installAppAtPath((dir_.path() / "bad.ipa").string(), udid_);
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().code, 15);
    EXPECT_EQ(result.error().description, c.message);
    // The extraction directory has to go on the failing roads too, not just after a successful
    // install.
    EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
  }
  std::ofstream(dir_.path() / "junk.ipa") << "not a zip";
  auto junk = simctl_.installAppAtPath((dir_.path() / "junk.ipa").string(), udid_);
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().code, 15);
  // An archive that cannot be unpacked reports the unpacking tool's own message, so only the
  // tool's name is looked for.
  EXPECT_NE(junk.error().description.find("ditto"), std::string::npos) << junk.error().description;
}

}  // namespace
}  // namespace kelmora::native::simctl
