/*
 * Checks how the per-user folders, the running program's own path, tool lookup and runtime socket
 * paths follow the settings. The table tests install settings in a ScopedSettings that lives for
 * one pass of the loop, call the function under test and compare with a path spelled out in the
 * row. The fallback folder names end in the effective user id, so they are built at run time. The
 * search and socket tests also work on real files in a TempDir.
 */
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "paths/executable.hpp"
#include "paths/runtime_sockets.hpp"
#include "paths/search_path.hpp"
#include "paths/state_dirs.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::paths {
namespace {

namespace fs = std::filesystem;

TEST(StateDirs, FollowTheSettingsAndSkipEmptyValues) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    env::Snapshot settings;
    fs::path temporary, workspace, state;
  };
  // The state folder comes from HOME, then XDG_RUNTIME_DIR, then the temporary folder; the
  // workspace folder passes over HOME. The last row sets all three settings and so gets three
  // different roots, while the row of empty values gives the same paths as no settings at all.
  const Case cases[] = {
      {{}, "/tmp", "/tmp/kelmora-" + uid, "/tmp/kelmora-" + uid},
      {{{"TMPDIR", "/scratch"}}, "/scratch", "/scratch/kelmora-" + uid, "/scratch/kelmora-" + uid},
      {{{"TMPDIR", ""}, {"XDG_RUNTIME_DIR", ""}, {"HOME", ""}}, "/tmp", "/tmp/kelmora-" + uid, "/tmp/kelmora-" + uid},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/tmp", "/run/user/7/kelmora", "/run/user/7/kelmora"},
      {{{"HOME", "/home/ada"}, {"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/scratch"}},
       "/scratch", "/run/user/7/kelmora", "/home/ada/.kelmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.settings));
    testing::ScopedSettings settings(c.settings);
    EXPECT_EQ(temporary_dir(), c.temporary);
    EXPECT_EQ(workspace_record_dir(), c.workspace);
    EXPECT_EQ(user_state_dir(), c.state);
  }
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto exe = running_executable();
  ASSERT_THAT(exe, testing::IsOk());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "base_tests");
  // Compares the files themselves, so a wrong path that merely ends in the right name fails here.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

// Only absolute PATH entries count: a tool planted in the working directory (reached through
// "", "." or a relative entry) is never found, and a name found nowhere gives none.
TEST(SearchPath, FindsToolsInAbsoluteEntriesOnly) {
  testing::TempDir dir;
  for (const char* relative : {"kelmora-probe", "bin/kelmora-probe", "abs/kelmora-probe"}) {
    auto tool = dir.write(relative, "#!/bin/sh\n");
    // All three copies are executable, so a skipped one was skipped for its PATH entry and not for
    // its mode.
    fs::permissions(tool, fs::perms::owner_all);
  }
  const auto absolute = (dir.path() / "abs").string();
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {".:bin:" + absolute, absolute + "/kelmora-probe"},
      {"::./bin:" + absolute + ":.", absolute + "/kelmora-probe"},
      {".:bin:", std::nullopt},
      {"/nonexistent", std::nullopt},
  };
  const auto saved_cwd = fs::current_path();
  // The relative entries resolve against the working directory, so it has to be the folder holding
  // the decoys while the rows run.
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::ScopedSettings settings(env::Snapshot{{"PATH", c.path}});
    EXPECT_EQ(find_on_search_path("kelmora-probe"), c.found);
  }
  fs::current_path(saved_cwd);
}

TEST(RuntimeSockets, LiveInTheRuntimeFolderOrAShortOneWhateverItsLength) {
  testing::TempDir dir;
  const std::string uid = std::to_string(::geteuid());
  // A Linux socket address holds 108 bytes of path, so this 120-byte folder name alone is too
  // long.
  const fs::path deep = dir.path() / std::string(120, 'r');
  struct Case {
    fs::path runtime;
    fs::path expected;
  };
  const Case cases[] = {
      {dir.path() / "run", dir.path() / "run/kelmora/Devices/U/host.sock"},
      // A runtime folder too deep for a socket address: the user's own folder under /tmp.
      {deep, fs::path("/tmp/kelmora-" + uid) / "Devices/U/host.sock"},
  };
  for (const auto& c : cases) {
    testing::ScopedSettings settings({{"XDG_RUNTIME_DIR", c.runtime.string()}});
    const fs::path path = runtime_socket_path("Devices/U/host.sock");
    EXPECT_EQ(path, c.expected);
    EXPECT_LE(path.native().size(), kMaxSocketPath);
  }
  testing::ScopedSettings settings({{"XDG_RUNTIME_DIR", (dir.path() / "run").string()}});
  const fs::path path = runtime_socket_path("Devices/U/host.sock");
  ASSERT_THAT(prepare_runtime_socket(path), testing::IsOk());
  for (const fs::path& folder : {dir.path() / "run/kelmora", dir.path() / "run/kelmora/Devices", path.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask keeps the set-id and sticky bits too, so each folder created on the way must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // The path lies beside the runtime folder, not inside it, and is refused.
  EXPECT_FALSE(prepare_runtime_socket(dir.path() / "elsewhere/x.sock").ok());
}

}  // namespace
}  // namespace kelmora::paths
