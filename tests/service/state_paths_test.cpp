/*
 * Checks how the service locates its state directory, workspace records, project root, executable
 * and client files, along with the clock and path comparison helpers beside them. The fixture
 * tests set environment settings or build small trees in a temporary directory, call a lookup and
 * compare the path it returns. Several tests change the same settings or tree step by step, so
 * each expectation depends on the steps above it and the order must be kept.
 */
#include "service/state_paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings_scope.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::service {
namespace {

namespace fs = std::filesystem;
using testing::SettingsScope;
using testing::TempDir;
using testing::WorkingDirScope;

// The effective user id is part of the name, so user 1000 gets "kelmora-1000".
std::string uid_dir() { return "kelmora-" + std::to_string(::geteuid()); }

class StatePaths : public ::testing::Test {
 protected:
  SettingsScope settings;
  TempDir tmp;
};

TEST_F(StatePaths, StateDirectoryFollowsHomeElseThePerUserRecordDirectory) {
  env::set("HOME", (tmp.path() / "nohome").string());
  env::set("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
  EXPECT_EQ(kelmora_user_state_dir(), tmp.path() / "nohome" / ".kelmora");
  EXPECT_EQ(service_metadata_path(), tmp.path() / "nohome" / ".kelmora" / "service.json");
  EXPECT_EQ(service_log_path(), tmp.path() / "nohome" / ".kelmora" / "service.log");
  EXPECT_EQ(workspace_record_dir(), tmp.path() / "run" / "kelmora");
  EXPECT_FALSE(fs::exists(tmp.path() / "nohome"));  // lookups create nothing

  // An empty HOME counts the same as a missing one: both send the state files to the record
  // directory.
  env::set("HOME", "");
  EXPECT_EQ(kelmora_user_state_dir(), tmp.path() / "run" / "kelmora");
  env::unset("HOME");
  EXPECT_EQ(service_metadata_path(), tmp.path() / "run" / "kelmora" / "service.json");

  // An empty XDG_RUNTIME_DIR is also treated as unset. The record directory then moves to TMPDIR,
  // or to /tmp without it, and its name gains the user id.
  env::set("XDG_RUNTIME_DIR", "");
  env::set("TMPDIR", tmp.path().string());
  EXPECT_EQ(workspace_record_dir(), tmp.path() / uid_dir());
  env::unset("XDG_RUNTIME_DIR");
  env::unset("TMPDIR");
  EXPECT_EQ(workspace_record_dir(), fs::path("/tmp") / uid_dir());
  EXPECT_EQ(kelmora_user_state_dir(), fs::path("/tmp") / uid_dir());
}

TEST_F(StatePaths, WorkspaceRecordsAreTheJsonEntriesOfTheRecordDirectory) {
  env::set("XDG_RUNTIME_DIR", tmp.path().string());
  // The record directory does not exist yet, and that is an empty list rather than an error.
  auto none = service_metadata_paths();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  fs::path dir = tmp.path() / "kelmora";
  // Of these names a.json alone qualifies. The extension is matched by case, ".json" is a name
  // without an extension to std::filesystem, and "c.json.bak" has the extension ".bak".
  for (const char* name : {"a.json", "b.JSON", ".json", "c.json.bak", "json"}) tmp.write(std::string("kelmora/") + name, "{}");
  // A directory is listed too, because entries are picked by name and not by file type.
  fs::create_directory(dir / "d.json");
  auto listed = service_metadata_paths();
  ASSERT_TRUE(listed.ok());
  std::vector<fs::path> paths = *listed;
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{dir / "a.json", dir / "d.json"}));

  fs::remove_all(dir);
  // A plain file where the directory should be is an error, unlike a directory that is absent.
  tmp.write("kelmora", "a plain file");
  auto unreadable = service_metadata_paths();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().chain(),
            (std::vector<std::string>{"read " + dir.string(), "Not a directory (os error 20)"}));
}

TEST_F(StatePaths, ProjectRootIsTheNearestMarkedDirectory) {
  fs::path a = tmp.path() / "a";
  fs::create_directories(a / "b" / "c");
  // Both a and b carry a marker. Going up from c, b is met first and must win.
  tmp.write("a/b/package.json", "{}");
  tmp.write("a/.git", "gitdir: elsewhere");
  {
    WorkingDirScope cwd(a / "b" / "c");
    // The expected path is taken from current_path, which has links resolved, so the test also
    // holds where the temporary directory is reached through a link.
    EXPECT_EQ(*project_root(), fs::current_path().parent_path());
  }
  // Markers are tested by exact name and must resolve: App.xcodeproj and a dangling link do not count.
  fs::create_directories(tmp.path() / "x" / "App.xcodeproj");
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "x" / "package.json");
  fs::path unmarked_parent = fs::canonical(tmp.path());
  bool ancestor_marked = false;
  // Looks for markers from the temporary directory up to the root, since one there would be a
  // valid answer for project_root. The parent of the root is the root itself, so the root is
  // turned into an empty path to end the loop.
  for (fs::path p = unmarked_parent; !p.empty(); p = p == p.root_path() ? fs::path() : p.parent_path()) {
    for (const char* m : {".kelmora", ".git", "package.json", "xcodeproj"}) ancestor_marked |= fs::exists(p / m);
  }
  {
    WorkingDirScope cwd(tmp.path() / "x");
    auto root = project_root();
    ASSERT_TRUE(root.ok());
    // With no marker anywhere above, the working directory itself is the answer. That can be
    // checked only on a machine whose own directories hold no marker.
    if (!ancestor_marked) {
      EXPECT_EQ(*root, fs::current_path());
    }
    // A directory named exactly "xcodeproj" is a marker, and being the nearest it decides whatever
    // lies above.
    fs::create_directory(tmp.path() / "x" / "xcodeproj");
    EXPECT_EQ(*project_root(), fs::current_path());
  }
}

TEST_F(StatePaths, ExecutablePathPrefersAnExistingPathFromArgv0) {
  // On Linux this link names the running binary, which is the expected answer whenever argv0 gives
  // no usable path.
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path w = fs::canonical(tmp.path());
  tmp.write("kelmora", "");
  tmp.write("sub/kelmora", "");
  WorkingDirScope cwd(w);
  struct Case {
    std::string argv0;
    fs::path expected;
  };
  // A relative argv0 with a slash is joined to the working directory if the result exists, and its
  // "." component is kept. A missing file falls back to the running binary.
  for (const auto& c : std::vector<Case>{
           {"", self},
           {"kelmora", self},  // a bare name came from PATH, whatever the working directory holds
           {"./kelmora", w / "." / "kelmora"},
           {"sub/kelmora", w / "sub" / "kelmora"},
           {"./missing", self},
           {(w / "sub" / "kelmora").string(), w / "sub" / "kelmora"},
       }) {
    set_program_argv0(c.argv0);
    auto path = current_kelmora_executable_path();
    ASSERT_TRUE(path.ok()) << c.argv0;
    // Compared as strings because path equality ignores differences such as doubled slashes.
    EXPECT_EQ(path->string(), c.expected.string()) << c.argv0;
  }
  // The value outlives this test, so it is cleared for the tests that run after it.
  set_program_argv0("");
}

TEST_F(StatePaths, ClientRootIsBesideTheExecutableElseUnderTheWorkingDirectory) {
  fs::path prefix = tmp.path() / "opt";
  fs::create_directories(prefix / "bin");
  fs::path cwd = fs::current_path();
  // For prefix/bin/kelmora the place looked at is prefix/packages/client/dist. It does not exist
  // yet, so the working directory supplies the answer, and the same call changes its result once
  // the directory is made.
  EXPECT_EQ(*detail::client_root_near(prefix / "bin" / "kelmora"), cwd / "packages" / "client" / "dist");
  fs::create_directories(prefix / "packages" / "client" / "dist");
  EXPECT_EQ(*detail::client_root_near(prefix / "bin" / "kelmora"), prefix / "packages" / "client" / "dist");
  EXPECT_EQ(*detail::client_root_near("/kelmora"), cwd / "packages" / "client" / "dist");
  EXPECT_TRUE(default_client_root().ok());
}

TEST(Clock, WholeSecondsSinceTheEpochAndZeroBefore) {
  using std::chrono::system_clock;
  // Five seconds before the epoch gives 0 instead of wrapping to a huge unsigned number, and 1999
  // ms is cut down to 1 rather than rounded to 2.
  EXPECT_EQ(detail::secs_since_epoch(system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(detail::secs_since_epoch(system_clock::time_point{} + std::chrono::milliseconds(1999)), 1u);
  EXPECT_GT(now_secs(), 1700000000u);
}

TEST(SamePath, ComparesComponents) {
  // Doubled slashes, inner "." components and a trailing slash make no difference. A leading "./"
  // does, ".." is not resolved, and case counts.
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_TRUE(same_path("/a/./b/", "/a/b"));
  EXPECT_TRUE(same_path("./a", "./a/."));
  EXPECT_FALSE(same_path("./a", "a"));
  EXPECT_FALSE(same_path("/a/../b", "/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/B"));
}

}  // namespace
}  // namespace kelmora::service
