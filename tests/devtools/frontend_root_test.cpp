// Where the Chrome DevTools front end is looked for, over temporary folders.
#include "devtools/frontend_root.hpp"

#include <grp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::devtools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNodeModules = "node_modules/@react-native/debugger-frontend/dist/third-party/front_end";

//! A front end below `root`: one or both of its two files.
void lay_out(const kelmora::testing::TempDir& dir, const std::string& root, bool complete = true) {
  dir.write(root + "/inspector.html", "<html></html>");
  if (complete) dir.write(root + "/entrypoints/inspector/inspector.js", "// front end");
}

//! Runs the search from `cwd` and puts the working directory back.
std::optional<fs::path> root_from(const fs::path& cwd) {
  const auto saved = fs::current_path();
  fs::current_path(cwd);
  auto found = chrome_devtools_frontend_root();
  fs::current_path(saved);
  return found;
}

class FrontendRoot : public ::testing::Test {
 protected:
  FrontendRoot() : settings_(env::Snapshot{{"HOME", "/nonexistent-home"}}) {}
  kelmora::testing::ScopedSettings settings_;
  kelmora::testing::TempDir dir_;
};

TEST_F(FrontendRoot, CandidatesPerDirectoryNearestFirstUpToTheRepositoryOrHome) {
  const fs::path top = dir_.path();
  fs::create_directories(top / "repo/.git");
  fs::create_directories(top / "repo/a/b");
  const fs::path repo = top / "repo";
  const std::vector<fs::path> expected = {
      repo / "a/b" / kNodeModules, repo / "a/b/chrome-devtools-ui", repo / "a/b/packages/client/dist/chrome-devtools-ui",
      repo / "a" / kNodeModules,   repo / "a/chrome-devtools-ui",   repo / "a/packages/client/dist/chrome-devtools-ui",
      repo / kNodeModules,         repo / "chrome-devtools-ui",     repo / "packages/client/dist/chrome-devtools-ui",
  };
  EXPECT_EQ(devtools_frontend_candidates_from(repo / "a/b/"), expected);

  // A worktree's ".git" is a file; the home folder ends the walk as well.
  dir_.write("home/.git", "gitdir: elsewhere");
  fs::create_directories(top / "home/work");
  EXPECT_EQ(devtools_frontend_candidates_from(top / "home/work").back(), top / "home/packages/client/dist/chrome-devtools-ui");
  fs::remove(top / "home/.git");
  kelmora::testing::ScopedSettings home(env::Snapshot{{"HOME", (top / "home").string()}});
  EXPECT_EQ(devtools_frontend_candidates_from(top / "home/work").size(), 6u);
  kelmora::testing::ScopedSettings slash(env::Snapshot{{"HOME", (top / "home").string() + "/"}});
  EXPECT_EQ(devtools_frontend_candidates_from(top / "home/work").size(), 6u) << "a home written with a final slash";

  // Outside both, the walk reaches the file-system root.
  EXPECT_EQ(devtools_frontend_candidates_from("/").size(), 3u);
  EXPECT_EQ(devtools_frontend_candidates_from(top).back(), fs::path("/packages/client/dist/chrome-devtools-ui"));
}

TEST_F(FrontendRoot, ARootNeedsBothFiles) {
  lay_out(dir_, "whole");
  lay_out(dir_, "half", false);
  dir_.write("dir-as-file/entrypoints/inspector/inspector.js", "");
  fs::create_directories(dir_.path() / "dir-as-file/inspector.html");
  fs::create_directory_symlink(dir_.path() / "whole", dir_.path() / "linked");
  EXPECT_TRUE(is_devtools_frontend_root(dir_.path() / "whole"));
  EXPECT_TRUE(is_devtools_frontend_root(dir_.path() / "linked"));
  EXPECT_FALSE(is_devtools_frontend_root(dir_.path() / "half"));
  EXPECT_FALSE(is_devtools_frontend_root(dir_.path() / "dir-as-file"));
  EXPECT_FALSE(is_devtools_frontend_root(dir_.path() / "missing"));
}

TEST_F(FrontendRoot, TheSettingComesFirstWhenItNamesARoot) {
  fs::create_directories(dir_.path() / "repo/.git");
  fs::create_directories(dir_.path() / "repo/work");
  lay_out(dir_, "repo/chrome-devtools-ui");
  lay_out(dir_, "named");
  lay_out(dir_, "incomplete", false);
  const auto work = dir_.path() / "repo/work";
  {
    kelmora::testing::ScopedSettings named(
        env::Snapshot{{"KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT", (dir_.path() / "named").string()}});
    EXPECT_EQ(root_from(work), dir_.path() / "named");
  }
  kelmora::testing::ScopedSettings incomplete(
      env::Snapshot{{"KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT", (dir_.path() / "incomplete").string()}});
  EXPECT_EQ(root_from(work), dir_.path() / "repo/chrome-devtools-ui");
}

TEST_F(FrontendRoot, TheNearerDirectoryAndTheEarlierCandidateWin) {
  fs::create_directories(dir_.path() / "repo/.git");
  lay_out(dir_, "repo/chrome-devtools-ui");
  lay_out(dir_, "repo/work/chrome-devtools-ui");
  lay_out(dir_, "repo/work/inner/chrome-devtools-ui", false);
  const auto work = dir_.path() / "repo/work";
  EXPECT_EQ(root_from(work / "inner"), work / "chrome-devtools-ui");
  lay_out(dir_, std::string("repo/work/") + kNodeModules);
  EXPECT_EQ(root_from(work / "inner"), work / kNodeModules);
  // Above the repository's top nothing counts.
  fs::remove_all(work);
  fs::remove_all(dir_.path() / "repo/chrome-devtools-ui");
  lay_out(dir_, "chrome-devtools-ui");
  EXPECT_EQ(root_from(dir_.path() / "repo"), std::nullopt);
}

TEST_F(FrontendRoot, FoldersOthersCanChangeAreNotServedFrom) {
  // A shared folder like the temporary directory above the work folder, and ones of our own.
  const fs::path shared = dir_.path() / "shared";
  fs::create_directories(shared / "mine/work");
  fs::create_directories(shared / "work");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  lay_out(dir_, "shared/chrome-devtools-ui");
  EXPECT_EQ(root_from(shared / "work"), std::nullopt) << "planted in the shared folder itself";

  // Our own folder inside it is ours: the sticky folder keeps others from replacing it.
  lay_out(dir_, "shared/mine/chrome-devtools-ui");
  EXPECT_EQ(root_from(shared / "mine/work"), shared / "mine/chrome-devtools-ui");

  // A candidate others may write, or found through a link into the shared folder.
  ASSERT_EQ(::chmod((shared / "mine/chrome-devtools-ui").c_str(), 0777), 0);
  EXPECT_EQ(root_from(shared / "mine/work"), std::nullopt);
  // Writable by its group: still ours when that group is this user's own and holds nobody else
  // (a umask of 002), not when it is another group.
  const auto candidate = (shared / "mine/chrome-devtools-ui").string();
  ASSERT_EQ(::chown(candidate.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
  ASSERT_EQ(::chmod(candidate.c_str(), 0775), 0);
  const struct group* own = ::getgrgid(::getegid());
  if (own != nullptr && (own->gr_mem == nullptr || *own->gr_mem == nullptr))
    EXPECT_EQ(root_from(shared / "mine/work"), shared / "mine/chrome-devtools-ui");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(candidate.c_str(), static_cast<uid_t>(-1), 65534), 0);
    EXPECT_EQ(root_from(shared / "mine/work"), std::nullopt);
  }
  ASSERT_EQ(::chmod((shared / "mine/chrome-devtools-ui").c_str(), 0755), 0);
  fs::remove_all(shared / "mine/chrome-devtools-ui");
  fs::create_directory_symlink(shared / "chrome-devtools-ui", shared / "mine/chrome-devtools-ui");
  EXPECT_EQ(root_from(shared / "mine/work"), std::nullopt);

  // A folder another user owns (needs root to make one).
  if (::geteuid() == 0) {
    fs::remove(shared / "mine/chrome-devtools-ui");
    lay_out(dir_, "shared/mine/chrome-devtools-ui");
    ASSERT_EQ(::chown((shared / "mine/chrome-devtools-ui").c_str(), 65534, 65534), 0);
    EXPECT_EQ(root_from(shared / "mine/work"), std::nullopt);
  }
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
}

}  // namespace
}  // namespace kelmora::devtools
