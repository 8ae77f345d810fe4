#include "platform/coresim/stamped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace kelmora::platform::coresim
