// Discovery against a booted simulated device: its host's inspector daemon listens on a short
// path in the user's runtime directory, which the xcrun stand-in's launchd environment names and
// the overlay's lsof ties to the device (the host also holds its socket under the device
// directory). A hanging tool is killed and reaped at the time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "device_host_fixture.hpp"
#include "process/run.hpp"
#include "runtime/blocking_pool.hpp"
#include "webkit/socket_discovery.hpp"
#include "support/process_checks.hpp"

namespace kelmora::webkit {
namespace {

using Found = error::AppResult<std::optional<std::string>>;

template <class T>
T wait_for(const std::function<void(std::function<void(T)>)>& start) {
  std::promise<T> promise;
  start([&](T value) { promise.set_value(std::move(value)); });
  return promise.get_future().get();
}

class SocketDiscoveryDeviceTest : public testing::DeviceHostTest {
 protected:
  Found discover(const std::string& udid) {
    return wait_for<Found>([&](std::function<void(Found)> done) { discover_webinspector_socket(runner_, udid, done); });
  }
  std::optional<std::string> launchd(const std::string& udid) {
    return wait_for<std::optional<std::string>>(
        [&](auto done) { discover_launchd_webinspector_socket(runner_, udid, done); });
  }
  std::string socket_path() const { return set().host(udid_)->inspector_socket; }

  std::shared_ptr<runtime::BlockingPool> pool_ = std::make_shared<runtime::BlockingPool>();
  ToolRunner runner_ = blocking_pool_tool_runner(pool_);
};

TEST_F(SocketDiscoveryDeviceTest, FindsTheBootedDevicesInspectorSocketBothWays) {
  const std::string path = socket_path();
  ASSERT_TRUE(path.ends_with("/" + udid_ + "/com.apple.webinspectord_sim.socket")) << path;
  EXPECT_LE(path.size(), 107u);  // fits a Unix socket address
  EXPECT_EQ(launchd(udid_), path);

  // The overlay's lsof prints the name as macOS does, so the scan alone finds it.
  auto listed = process::run(std::string(KELMORA_TEST_OVERLAY) + "/usr/sbin/lsof", {"-nP", "-U", "-F", "pn"});
  ASSERT_TRUE(listed.ok());
  EXPECT_NE(listed->stdout_text.find("\nn" + path + "\n"), std::string::npos);
  EXPECT_EQ(listed->stdout_text.find(" type=STREAM"), std::string::npos);
  const auto candidates = lsof_socket_candidates(scan_lsof_processes(listed->stdout_text, udid_),
                                                 [](const std::string& p) { return std::filesystem::exists(p); });
  EXPECT_EQ(candidates, std::vector<std::string>{path});

  auto found = discover(udid_);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, path);

  // Another UDID does not take this device's socket.
  auto other = discover("5B0C7E9A-0000-4000-8000-000000000000");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, std::nullopt);

  // A shut-down device has none.
  ASSERT_TRUE(platform::coresim::shutdown_device(set(), udid_).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(launchd(udid_), std::nullopt);
  auto none = discover(udid_);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(SocketDiscoveryDeviceTest, HangingLsofTimesOutAndIsReaped) {
  testing::TempDir dir;
  const auto overlay = dir.path() / "platform";
  std::filesystem::create_directories(overlay / "usr/sbin");
  const auto lsof = overlay / "usr/sbin/lsof";
  const auto pid_file = dir.path() / "lsof.pid";
  std::ofstream(lsof) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec /bin/sleep 30\n";
  ::chmod(lsof.c_str(), 0755);
  auto settings = *env::snapshot();
  settings["KELMORA_PLATFORM_ROOT"] = overlay.string();
  testing::ScopedSettings scoped(std::move(settings));
  auto found = discover(udid_);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), error::AppError::native("Timed out listing webinspectord sockets."));
  kelmora::testing::expect_process_reaped(pid_file);
}

}  // namespace
}  // namespace kelmora::webkit
