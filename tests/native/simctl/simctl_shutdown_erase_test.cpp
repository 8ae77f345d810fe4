// Shutdown and erase through the simctl stand-in, against devices of a test device set.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "native/simctl/simctl.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::native::simctl {
namespace {

namespace coresim = platform::coresim;

// Fixture whose one temporary folder serves as the device set, as TMPDIR and as the place of the
// tool's log and fault file. Each test gets a fresh folder, so device counts start at zero and no
// log lines or faults carry over from a test before it.
class SimctlDeviceTest : public ::testing::Test {
 protected:
  SimctlDeviceTest()
      : settings_({{"PATH", "/usr/bin:/bin"},
                   {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY},
                   {"KELMORA_DEVICE_SET", dir_.path().string()},
                   {"TMPDIR", dir_.path().string()}}),
        set_(dir_.path()) {}

  //! The stand-in's logged command lines, one per run.
  std::vector<std::string> xcrun_calls() const {
    std::ifstream log(dir_.path() / "xcrun.log");
    std::vector<std::string> calls;
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }

  //! Waits, on the log folder's change notices, until the stand-in has logged a run; false
  //! when none came within ten seconds.
  bool wait_for_an_xcrun_call() const {
    // The watch is set before the log is first looked at. A run logged between that look and the
    // poll is then queued as a notice and wakes the poll, where a watch added later would miss it.
    fd::UniqueFd notices(::inotify_init1(IN_CLOEXEC));
    if (!notices || ::inotify_add_watch(notices.get(), dir_.path().c_str(), IN_CREATE | IN_MODIFY) < 0) return false;
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    // The log is read again after each wake-up, because the watch covers the whole folder and a
    // change to some other file there also raises a notice.
    while (xcrun_calls().empty()) {
      // The time left is worked out anew on each pass, so unrelated notices cannot stretch the
      // wait beyond ten seconds. The cast drops fractions, so less than one millisecond counts as
      // expired.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
      pollfd ready{notices.get(), POLLIN, 0};
      // poll gives 0 when the time runs out and a negative number when it fails; both end the wait
      // with false.
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char events[4096];
      // Reading takes the queued notices off the descriptor. Left there, they would make the next
      // poll return at once and turn the loop into a busy one. Their contents are not needed, as
      // the log itself decides.
      if (::read(notices.get(), events, sizeof events) < 0) return false;
    }
    return true;
  }

  // Adds one more device with the catalogue's first type and runtime and gives its identifier.
  // Every device gets the same name, so tests tell them apart by identifier or by count.
  std::string create() {
    auto catalog = coresim::load_device_catalog();
    EXPECT_TRUE(catalog.ok());
    auto device = set_.create("Phone", catalog->device_types.front(), catalog->runtimes.front());
    EXPECT_TRUE(device.ok());
    return device->udid;
  }
  // Replaces the whole fault file, so the entry written last is the one left: after "erase" is
  // set, an earlier "shutdown" entry is gone. The call fault("erase", {{"status", 1}}) writes
  // {"erase":{"status":1}}. The temporary stream closes at the end of the statement, which puts
  // the text on disk before the next run of the tool.
  void fault(const char* verb, nlohmann::json entry) {
    std::ofstream(dir_.path() / "simctl-faults.json") << kelmora::json::dump(nlohmann::json{{verb, entry}});
  }

  // Must stay the first member: settings_ and set_ are built from its path, and as members are
  // destroyed in reverse order, the folder outlives both.
  testing::TempDir dir_;
  testing::ScopedSettings settings_;
  coresim::DeviceSet set_;
};

TEST_F(SimctlDeviceTest, ShutdownOfADeviceThatIsNotBootedSucceeds) {
  const auto udid = create();
  EXPECT_TRUE(ZRPSimctl().shutdownSimulatorWithUDID(udid).ok());
}

TEST_F(SimctlDeviceTest, EraseEmptiesTheDataOfAShutDownDevice) {
  const auto udid = create();
  const auto data = set_.device_dir(udid) / "data";
  std::filesystem::create_directories(data / "Containers");
  // A file inside a subfolder makes the test ask for a recursive removal, while the data folder
  // itself has to remain.
  std::ofstream(data / "Containers" / "file") << "x";
  ASSERT_TRUE(ZRPSimctl().eraseSimulatorWithUDID(udid).ok());
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(std::filesystem::is_empty(data));
}

TEST_F(SimctlDeviceTest, BootedDeviceRefusesEraseAndShutsDown) {
  const auto udid = create();
  // Booted through the device set directly, so the refusal below depends on the device's state and
  // not on an earlier simctl call.
  ASSERT_TRUE(coresim::boot_device(set_, udid).ok());
  auto erased = ZRPSimctl().eraseSimulatorWithUDID(udid);
  ASSERT_FALSE(erased.ok());
  EXPECT_EQ(erased.error().code, 14);
  EXPECT_NE(erased.error().description.find("Unable to erase contents and settings in current state: Booted"),
            std::string::npos);
  ASSERT_TRUE(ZRPSimctl().shutdownSimulatorWithUDID(udid).ok());
  EXPECT_FALSE(set_.host(udid));
}

TEST_F(SimctlDeviceTest, Failures) {
  auto unknown = ZRPSimctl().shutdownSimulatorWithUDID("NOPE");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, 5);
  // The tool's own message comes through whole, with its closing newline.
  EXPECT_EQ(unknown.error().description, "Invalid device: NOPE\n");

  const auto udid = create();
  // This fault gives a status but no message, so the expected description is a fixed sentence and
  // not text from the tool.
  fault("shutdown", {{"status", 1}});
  EXPECT_EQ(ZRPSimctl().shutdownSimulatorWithUDID(udid).error().description, "Unable to shut down simulator.");
  fault("erase", {{"status", 1}});
  auto erased = ZRPSimctl().eraseSimulatorWithUDID(udid);
  EXPECT_EQ(erased.error().code, 14);
  EXPECT_EQ(erased.error().description, "Unable to erase simulator.");
}

// One command reads the list once: within the window the list read last answers, and a window
// of zero (the default) reads it anew every time.
TEST_F(SimctlDeviceTest, ListIsReusedOnlyWithinTheWindowSet) {
  create();
  // The window is set on the class and not on an object, so it holds for the separate temporary
  // ZRPSimctl objects used below.
  ZRPSimctl::reuseListWithin(std::chrono::hours(1));
  ASSERT_EQ(ZRPSimctl().listSimulatorsWithError()->size(), 1u);
  create();
  // Two devices exist by now; the answer of one shows that the earlier list was given again.
  EXPECT_EQ(ZRPSimctl().listSimulatorsWithError()->size(), 1u);
  ZRPSimctl::reuseListWithin(std::chrono::milliseconds(0));
  EXPECT_EQ(ZRPSimctl().listSimulatorsWithError()->size(), 2u);
  create();
  EXPECT_EQ(ZRPSimctl().listSimulatorsWithError()->size(), 3u);
}

// Readers that come while the list is being read take that read: one run of the tool.
TEST_F(SimctlDeviceTest, ConcurrentReadsWithinTheWindowShareOneRun) {
  create();
  env::set("KELMORA_PLATFORM_LOG_DIR", dir_.path().string());
  ZRPSimctl::reuseListWithin(std::chrono::hours(1));
  // Sized before the threads start, so each reader writes to an element of its own and the vector
  // never reallocates under them. No lock is needed.
  std::vector<std::size_t> sizes(4);
  {
    // The jthreads join when this block ends, so all four sizes are written before they are
    // compared.
    std::vector<std::jthread> readers;
    for (auto& size : sizes) readers.emplace_back([&size] { size = ZRPSimctl().listSimulatorsWithError()->size(); });
  }
  // Put back before the checks, because the window outlives this test's objects and would affect
  // later tests in the same process.
  ZRPSimctl::reuseListWithin(std::chrono::milliseconds(0));
  EXPECT_EQ(sizes, std::vector<std::size_t>(4, 1u));
  EXPECT_EQ(xcrun_calls(), std::vector<std::string>{"xcrun simctl list --json"});
}

// A reader that comes while a read hangs gives up at its own limit, and runs no read of its own.
TEST_F(SimctlDeviceTest, ReaderWaitingOnAHangingReadGivesUpAtItsOwnLimit) {
  create();
  env::set("KELMORA_PLATFORM_LOG_DIR", dir_.path().string());
  fault("list", {{"hang", true}});
  ZRPSimctl::reuseListWithin(std::chrono::hours(1));
  // The async policy starts the read on its own thread now; a deferred one would not begin until
  // get() and the wait below would find no run.
  auto first = std::async(std::launch::async, [] { return ZRPSimctl().listSimulatorsWithError(3); });
  // The second reader may start once the first one's run is logged. Started sooner, it could
  // become the one that runs the tool.
  ASSERT_TRUE(wait_for_an_xcrun_call());
  // A limit of 0.2 seconds is reported as "1s" in the message checked below.
  auto waiter = ZRPSimctl().listSimulatorsWithError(0.2);
  // Taken while the first read may still hang, this shows that the waiter started no run; the
  // later look at the log shows that none followed the first reader's timeout either.
  const auto calls_when_waiter_returned = xcrun_calls();
  auto leader = first.get();
  ZRPSimctl::reuseListWithin(std::chrono::milliseconds(0));
  ASSERT_FALSE(waiter.ok());
  EXPECT_NE(waiter.error().description.find("simctl list --json timed out after 1s."), std::string::npos)
      << waiter.error().description;
  ASSERT_FALSE(leader.ok());
  EXPECT_NE(leader.error().description.find("timed out after 3s."), std::string::npos);
  const std::vector<std::string> one_run{"xcrun simctl list --json"};
  EXPECT_EQ(calls_when_waiter_returned, one_run);
  EXPECT_EQ(xcrun_calls(), one_run);
}

}  // namespace
}  // namespace kelmora::native::simctl
