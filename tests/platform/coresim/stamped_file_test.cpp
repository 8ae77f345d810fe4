#include "platform/coresim/stamped_file.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/coresim/device_set.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::platform::coresim {
namespace {

//! Sets the file's modification time an hour back (its change time stays recent).
void age(const std::filesystem::path& path) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  timespec times[2] = {info.st_atim, info.st_mtim};
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every way a test switches a fault on shows on the next read, however the file was kept.
TEST(StampedFile, EveryChangeShowsOnTheNextRead) {
  testing::TempDir dir;
  const auto path = dir.write("faults.json", R"({"on":false})");
  age(path);
  EXPECT_EQ(read_stamped_file(path), R"({"on":false})");
  EXPECT_EQ(read_stamped_file(path), R"({"on":false})");  // kept

  // Rewritten in place with the same size, then aged to the kept modification time: the change
  // time still tells.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::ofstream(path) << R"({"on":true!})";
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(read_stamped_file(path), R"({"on":true!})");

  // Replaced by a new file, as the device set's writers do.
  const auto next = dir.write("next.json", R"({"on":1})");
  std::filesystem::rename(next, path);
  age(path);
  EXPECT_EQ(read_stamped_file(path), R"({"on":1})");

  // A fresh rewrite within the same tick is read afresh.
  std::ofstream(path) << R"({"on":2})";
  EXPECT_EQ(read_stamped_file(path), R"({"on":2})");
  std::ofstream(path) << R"({"on":3})";
  EXPECT_EQ(read_stamped_file(path), R"({"on":3})");

  std::filesystem::remove(path);
  EXPECT_EQ(read_stamped_file(path), std::nullopt);
}

// A host record counts while its process runs and its socket takes connections: a host whose
// sockets are closed (it is ending, or another process took its pid) is not booted any more.
TEST(DeviceSetHost, AHostCountsOnlyWhileItsSocketTakesConnections) {
  testing::TempDir dir;
  const std::string udid = "5A1B2C3D-0000-4000-8000-0000000000EE";
  std::filesystem::create_directories(dir.path() / udid);
  DeviceSet set(dir.path());
  const std::string path = (dir.path() / "host.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_TRUE(set.write_host(udid, {static_cast<long>(::getpid()), path, "/surface", ""}).ok());
  EXPECT_TRUE(set.host(udid).has_value());

  ::close(listener);  // the socket file stays, as a host that ended leaves it
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(set.host(udid).has_value());
}

}  // namespace
}  // namespace kelmora::platform::coresim
