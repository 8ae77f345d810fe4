// The stored name of an uploaded app and the private upload store.
#include "uploads/upload_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::uploads {
namespace {

namespace fs = std::filesystem;

// The rows show the rules together: everything up to the last slash or backslash goes, whitespace
// becomes a dash, other unsuitable characters vanish, and a run of dots shrinks to one. So "My App
// (1).ipa" loses its parentheses and gives "My-App-1.ipa", while "....ipa" first becomes ".ipa"
// and then loses the leading dot. A name with nothing usable left gives an empty string.
TEST(UploadStoredName, ReducesTheClientsNameToASafeFileName) {
  // The limit of 140 applies to the part before the extension: 196 letters plus ".ipa" are stored
  // as 140 + 4 = 144 characters. Without an extension, 161 letters are cut to 140.
  const std::string long_ipa = std::string(196, 'a') + ".ipa";
  const std::string long_plain = std::string(161, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"My App (1).ipa", "My-App-1.ipa"},
      {"../../etc/passwd.ipa", "passwd.ipa"},
      {"C:\\Users\\me\\Build\\App.ipa", "App.ipa"},
      {"a..b.ipa", "a.b.ipa"},
      {"a....b.ipa", "a.b.ipa"},
      {"....ipa", "ipa"},
      {"  spaced\tname .ipa  ", "spaced-name-.ipa"},
      {"dir/", ""},
      {"§§§", ""},
      {long_ipa, std::string(140, 'a') + ".ipa"},
      {long_plain, std::string(140, 'b')},
  };
  for (const auto& [raw, stored] : cases) EXPECT_EQ(stored_name(raw), stored) << raw;
}

TEST(UploadStore, PrivateDirectoryFreshFilesNeverFollowingLinks) {
  testing::TempDir dir;
  // Points the store's default location into the temporary directory, so the test does not touch
  // the user's real runtime directory.
  testing::ScopedSettings settings({{"XDG_RUNTIME_DIR", dir.path().string()}});
  auto first = write_upload("App.ipa", "first");
  auto second = write_upload("App.ipa", "second");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second) << "the same stored name gives two files";
  EXPECT_EQ(first->parent_path(), dir.path() / "kelmora" / "uploads");
  for (const auto& d : {dir.path() / "kelmora", dir.path() / "kelmora" / "uploads"}) {
    struct stat st;
    // lstat examines the entry itself, so a link in place of the directory would not pass as its
    // target.
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  struct stat st;
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*second);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "second");
  // The part that makes the file unique stands in front, so the stored name and its extension stay
  // intact at the end.
  EXPECT_TRUE(first->filename().string().ends_with("-App.ipa"));

  // A directory planted as a link elsewhere is refused, and nothing is written there.
  testing::TempDir other;
  testing::ScopedSettings planted({{"XDG_RUNTIME_DIR", other.path().string()}});
  fs::create_directories(other.path() / "elsewhere");
  // The link replaces the store's upper directory, not "uploads" itself, so each level has to be
  // checked and not just the last.
  fs::create_directory_symlink(other.path() / "elsewhere", other.path() / "kelmora");
  auto refused = write_upload("App.ipa", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), error::AppError::Kind::Internal);
  EXPECT_TRUE(refused.error().message().starts_with("Unable to create upload directory")) << refused.error().message();
  EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
}

// With an explicit directory nothing is appended to the path, and the missing parent "state" is
// created as well.
TEST(UploadStore, WritesIntoTheGivenDirectoryAndRefusesAFileInItsPlace) {
  testing::TempDir dir;
  const fs::path uploads = dir.path() / "state" / "uploads";
  auto written = write_upload(uploads, "Big.apk", std::string(300'000, 'x'));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written->parent_path(), uploads);
  EXPECT_EQ(fs::file_size(*written), 300'000u);
  EXPECT_EQ(name_extension(written->filename().string()), "apk");
  EXPECT_EQ(name_extension("no-dot"), std::nullopt);

  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "a file, not a directory";
  // The parent is a regular file, so no directory can be made below it; the failure comes back as
  // an error result.
  auto refused = write_upload(plain / "uploads", "App.ipa", "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("Unable to create upload directory")) << refused.error().message();
}

}  // namespace
}  // namespace kelmora::uploads
