/*
 * Checks the two file helpers that keep records private: one replaces a file's content, the other
 * prepares a directory for the owner alone. Each case builds its starting state in a fresh
 * temporary directory, then compares modes, content and exact error texts.
 */
#include "service/record_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelmora::service {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses lstat, so a link would report its own mode and not that of its target.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteRecordFile, ReplacesTheFileWholeWithOwnerOnlyAccess) {
  TempDir tmp;
  fs::path record = tmp.write("r.json", "old content that is longer");
  ::chmod(record.c_str(), 0644);
  ASSERT_TRUE(write_record_file(record, "new").ok());
  EXPECT_EQ(*read_file_bytes(record), "new");
  EXPECT_EQ(mode_of(record), 0600u);
  // One entry means that no temporary file is left beside the record.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  auto missing_dir = write_record_file(tmp.path() / "nope" / "r.json", "x");
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory (os error 2)");
}

TEST(EnsurePrivateDir, CreatesOrTightensOurDirectoryAndRefusesOthers) {
  TempDir tmp;
  fs::path fresh = tmp.path() / "parent" / "records";
  // The parent doesn't exist either, so missing levels are created too.
  ASSERT_TRUE(ensure_private_dir(fresh).ok());
  EXPECT_EQ(mode_of(fresh), 0700u);

  fs::path loose = tmp.path() / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(loose).ok());
  EXPECT_EQ(mode_of(loose), 0700u);

  fs::path link = tmp.path() / "link";
  // The target is a directory that was just accepted, so the refusal can only come from the link
  // itself.
  fs::create_directory_symlink(fresh, link);
  auto linked = ensure_private_dir(link);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "refusing to use " + link.string() + ": it is a symbolic link");

  fs::path file = tmp.write("file", "");
  auto not_dir = ensure_private_dir(file);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "refusing to use " + file.string() + ": it is not a directory");

  // Giving a directory to another user needs root, so other users skip this case.
  if (::geteuid() == 0) {
    fs::path foreign = tmp.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = ensure_private_dir(foreign);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "refusing to use " + foreign.string() + ": it is owned by another user");
  }
}

}  // namespace
}  // namespace kelmora::service
