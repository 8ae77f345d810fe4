// The SDK's location, the tool paths, device shell quoting and the tool runner, against small
// script tools in a temporary SDK root.
#include "android/sdk_tools.hpp"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "android/fake_sdk.hpp"
#include "error/error.hpp"
#include "process/run.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::android {
namespace {

namespace fs = std::filesystem;
using error::AppError;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kelmora::testing::HasError;
using kelmora::testing::IsOkAndHolds;
using testing::FakeSdk;

TEST(AndroidHome, HomeThenProfileThenDriveAndPathThenRoot) {
  // The first variable that is set decides, even with an empty value. The drive and the path count
  // only as a pair: "/d" and "u" give "/d/u", while the drive alone falls through to "/".
  struct Case {
    env::Snapshot settings;
    fs::path home;
  } cases[] = {
      {{{"HOME", "/h"}, {"USERPROFILE", "/p"}}, "/h"},
      {{{"HOME", ""}, {"USERPROFILE", "/p"}}, ""},
      {{{"USERPROFILE", "/p"}, {"HOMEDRIVE", "/d"}, {"HOMEPATH", "u"}}, "/p"},
      {{{"HOMEDRIVE", "/d"}, {"HOMEPATH", "u"}}, "/d/u"},
      {{{"HOMEDRIVE", "/d"}}, "/"},
      {{}, "/"},
  };
  for (const auto& c : cases) {
    // The settings last for one round of the loop, so no case sees the variables of the one
    // before.
    kelmora::testing::ScopedSettings settings(c.settings);
    EXPECT_EQ(home_dir(), c.home) << c.home;
  }
}

TEST(AndroidSdkRoot, AndroidHomeDecidesAloneAndMustExist) {
  kelmora::testing::TempDir sdk;
  const std::string real = sdk.path().string();
  // The fallback below the home directory is returned without a look at the disk:
  // "/h/Library/Android/sdk" need not exist. Only the directories named by the variables have to.
  struct Case {
    env::Snapshot settings;
    fs::path root;
  } cases[] = {
      {{{"HOME", "/h"}, {"ANDROID_HOME", real}, {"ANDROID_SDK_ROOT", "/missing"}}, real},
      {{{"HOME", "/h"}, {"ANDROID_SDK_ROOT", real}}, real},
      // A missing ANDROID_HOME is not replaced by ANDROID_SDK_ROOT.
      {{{"HOME", "/h"}, {"ANDROID_HOME", "/missing"}, {"ANDROID_SDK_ROOT", real}}, "/h/Library/Android/sdk"},
      {{{"USERPROFILE", "/p"}}, "/p/Library/Android/sdk"},
  };
  for (const auto& c : cases) {
    kelmora::testing::ScopedSettings settings(c.settings);
    EXPECT_EQ(sdk_root(), c.root);
    // The tool paths are merely joined to the root. Neither file exists in these cases, so a
    // missing tool shows up when it is run, not here.
    EXPECT_EQ(adb_path(), c.root / "platform-tools/adb");
    EXPECT_EQ(emulator_path(), c.root / "emulator/emulator");
  }
}

TEST(AndroidCmdlineTools, LatestThenGreatestVersionByteOrderThenOldTools) {
  FakeSdk sdk;
  // With nothing installed the lookup still returns a path, the preferred one, so that the error
  // of the run names the place where the tool belongs.
  const auto missing = sdk.root() / "cmdline-tools/latest/bin/avdmanager";
  EXPECT_EQ(android_cmdline_tool_path("avdmanager"), missing);
  EXPECT_THAT(run_command_text(android_cmdline_tool_path("avdmanager"), {"list"}),
              HasError(AppError::Kind::Native, "Android SDK binary not found at " + missing.string() + "."));

  // The candidates are added from the weakest to the strongest, and each new one has to displace
  // the result before it.
  sdk.script("tools/bin/avdmanager", "exit 0\n");
  EXPECT_EQ(android_cmdline_tool_path("avdmanager"), sdk.root() / "tools/bin/avdmanager");
  sdk.script("cmdline-tools/10.0/bin/avdmanager", "exit 0\n");
  sdk.script("cmdline-tools/9.0/bin/avdmanager", "exit 0\n");
  sdk.script("cmdline-tools/11.0/bin/sdkmanager", "exit 0\n");
  // Names are compared as bytes, not as numbers: '9' is greater than '1', so 9.0 beats 10.0.
  EXPECT_EQ(android_cmdline_tool_path("avdmanager"), sdk.root() / "cmdline-tools/9.0/bin/avdmanager");
  sdk.script("cmdline-tools/latest/bin/avdmanager", "exit 0\n");
  EXPECT_EQ(android_cmdline_tool_path("avdmanager"), missing);
  // Each tool is searched on its own. "latest" exists by now but holds no sdkmanager, so the
  // versioned directory that has one is used.
  EXPECT_EQ(android_cmdline_tool_path("sdkmanager"), sdk.root() / "cmdline-tools/11.0/bin/sdkmanager");
}

TEST(AndroidCommandName, LastComponentWhenUtf8) {
  EXPECT_EQ(command_name("/sdk/platform-tools/adb"), "adb");
  EXPECT_EQ(command_name("/sdk/cmdline-tools/latest/bin/sdkmanager"), "sdkmanager");
  // A name that is not UTF-8 could not go into an error message, so a general phrase stands in for
  // it.
  EXPECT_EQ(command_name("/sdk/bin/tool\xff"), "Android command");
}

TEST(AndroidStreamSummary, TrimmedAndCutAtTwoThousandCharacters) {
  EXPECT_EQ(command_stream_summary(""), std::nullopt);
  EXPECT_EQ(command_stream_summary(" \n\t "), std::nullopt);
  EXPECT_EQ(command_stream_summary("  error: x\n"), "error: x");
  // The stray byte is replaced by U+FFFD, three bytes in UTF-8, so a summary is valid text
  // whatever the tool printed.
  EXPECT_EQ(command_stream_summary("a\xff"), "a\xEF\xBF\xBD");
  // Characters, not bytes: 2000 two-byte characters stay whole, the 2001st is cut.
  std::string e_acute;
  // Makes 4000 bytes; a limit counted in bytes would cut this text in half.
  for (int i = 0; i < 2000; ++i) e_acute += "\xC3\xA9";
  EXPECT_EQ(command_stream_summary(e_acute), e_acute);
  EXPECT_EQ(command_stream_summary(e_acute + "x"), e_acute + "...");
}

// What a POSIX shell makes of `word` placed in a command line: the argument count and the first.
std::string as_shell_arguments(const std::string& word) {
  // `set --` lets the shell parse the word as it would in a real command line, then the count and
  // the first argument are printed. For "a;b" the right answer is "1:[a;b]"; without quotes the
  // shell would run `b` as a command.
  auto out = process::run("/bin/sh", {"-c", "set -- " + word + "; printf '%s:[%s]' \"$#\" \"$1\""});
  return out.ok() ? out->stdout_text : "run failed: " + out.error().to_string();
}

TEST(AndroidShellQuote, TheShellSeesExactlyOneArgumentHoldingTheText) {
  const std::string texts[] = {"it's",      "a;b",   "first\nsecond; echo injected", "a&b&&c", "50% off",
                               "100%s",     "$(id)", "`id` $HOME \\ \" * ?",          "'",      "",
                               "  spaced  ", "tab\there", "'\\''"};
  for (const auto& text : texts) EXPECT_EQ(as_shell_arguments(shell_quote(text)), "1:[" + text + "]") << text;
  // A single quote cannot be escaped inside single quotes, so the quoted text is closed, an
  // escaped quote is added, and the text is opened again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(AndroidRunner, FailureMessagesNameTheToolAndSumUpItsStreams) {
  FakeSdk sdk;
  const std::string long_error(3000, 'e');
  // After "adb failed: " comes the standard error, then a blank and the standard output if there
  // is any. This explains the two blanks before "only out", where the standard error is empty, and
  // why a silent failure ends with the colon and one blank.
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"exit 1\n", "adb failed: "},
      {"printf 'only out\\n'; exit 1\n", "adb failed:  only out"},
      {"printf ' bad thing \\n' >&2; exit 3\n", "adb failed: bad thing"},
      {"printf out; printf err >&2; exit 1\n", "adb failed: err out"},
      {"printf '" + long_error + "' >&2; exit 2\n", "adb failed: " + std::string(2000, 'e') + "..."},
      {"kill -TERM $$\n", "adb failed: "},
      // Status 0, but a device service that is missing: the whole trimmed standard error.
      {"printf 'ok'; printf '  cmd: Failure calling service clipboard: No shell command implementation. " + long_error +
           "\\n' >&2\n",
       "cmd: Failure calling service clipboard: No shell command implementation. " + long_error},
  };
  for (const auto& c : cases) {
    const auto adb = sdk.script("platform-tools/adb", c.script);
    EXPECT_THAT(run_command_text(adb, {"devices"}), HasError(AppError::Kind::Native, c.message)) << c.script;
  }
}

TEST(AndroidRunner, OutputBytesComeBackWholeAndTextMustBeUtf8) {
  FakeSdk sdk;
  const auto adb = sdk.script("platform-tools/adb", "printf 'PNG\\377\\000\\r\\n'; printf 'warning' >&2\n");
  // The length is given because the text holds a NUL byte, at which a plain literal would end. The
  // bytes are P, N, G, 0xFF, NUL, CR and LF, seven in all; the warning on standard error is not
  // mixed in, nor does it fail a run with status 0.
  EXPECT_THAT(run_command_with_stdin(adb, {"exec-out", "screencap", "-p"}, std::nullopt),
              IsOkAndHolds(std::string("PNG\xff\0\r\n", 7)));
  EXPECT_THAT(run_command_text(adb, {"shell"}),
              HasError(AppError::Kind::Native, "Command returned non-UTF8 output: invalid utf-8 sequence of 1 bytes from index 3"));
  const auto text = sdk.script("platform-tools/adb", "printf ' caf\\303\\251 \\n'\n");
  // Text output is checked but not trimmed; the blanks and the newline are left for the caller to
  // handle.
  EXPECT_THAT(run_command_text(text, {}), IsOkAndHolds(" caf\xC3\xA9 \n"));
}

// No child of this test process is left: every tool it started was reaped (and so, for a tool
// that would have slept on, killed).
void expect_no_child_left() {
  // `waitpid` would return 0 for a child still running and a process id for one that ended
  // unreaped. Only −1 with ECHILD means that there is none.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(AndroidRunner, ArgumentsInputAndTheSdkEnvironmentReachTheTool) {
  FakeSdk sdk({{"JAVA_HOME", "/opt/jdk"}, {"ANDROID_SDK_ROOT", "/elsewhere"}});
  // `printf '[%s]'` repeats its format for each argument, so the brackets show where each begins
  // and ends, the empty one included. `cat` then copies the input and ends only because the runner
  // closes the pipe after writing.
  const auto tool = sdk.script("cmdline-tools/latest/bin/avdmanager",
                               "printf '[%s]' \"$@\"; printf '|%s|%s|%s|' \"$ANDROID_HOME\" \"$ANDROID_SDK_ROOT\" "
                               "\"$JAVA_HOME\"; /bin/cat\n");
  const std::string root = sdk.root().string();
  // The SDK root in use replaces the inherited "/elsewhere" in both variables, so a tool cannot
  // work on another SDK than the one it came from. JAVA_HOME is passed on as it was set.
  EXPECT_THAT(run_command_with_stdin(tool, {"create", " two words ", "", "*"}, std::string("no\n")),
              IsOkAndHolds("[create][ two words ][][*]|" + root + "|" + root + "|/opt/jdk|no\n"));
  // Input the tool leaves unread (it takes one byte of it): the run goes on normally.
  const auto deaf = sdk.script("platform-tools/adb", "/usr/bin/head -c 1 >/dev/null; printf done\n");
  EXPECT_THAT(run_command_with_stdin(deaf, {}, std::string("no\n")), IsOkAndHolds("done"));
}

TEST(AndroidRunner, InputTheToolRefusesIsItsFailure) {
  FakeSdk sdk;
  // The script itself ends with status 0, yet the run must fail: a tool that never took its input
  // cannot be trusted to have done the job.
  const auto closing = sdk.script("cmdline-tools/latest/bin/avdmanager", "exec 0<&-; printf created\n");
  // More than a pipe holds, so a write meets the closed input whenever the tool closes it.
  EXPECT_THAT(run_command_with_stdin(closing, {"create"}, std::string(1 << 20, 'n')),
              HasError(AppError::Kind::Native, "Unable to write stdin for " + closing.string() + ": " +
                                                    error::system_error(EPIPE).to_string()));
  expect_no_child_left();
}

TEST(AndroidRunner, JavaHomeDefaultsWhenTheServiceHasNone) {
  FakeSdk sdk;
  const auto tool = sdk.script("platform-tools/adb", "printf '%s' \"$JAVA_HOME\"\n");
  EXPECT_THAT(run_command_text(tool, {}), IsOkAndHolds("/opt/homebrew/opt/openjdk"));
}

TEST(AndroidRunner, ToolThatCannotStart) {
  FakeSdk sdk;
  // The file exists but has no execute permission, so this is the failure to start with the
  // system's reason and not the "binary not found" message.
  const auto path = sdk.dir().write("sdk/platform-tools/adb", "not executable");
  EXPECT_THAT(run_command_text(path, {}),
              HasError(AppError::Kind::Native, "Unable to run " + path.string() + ": Permission denied (os error 13)"));
}

TEST(AndroidRunner, ToolPastTheDeadlineIsKilledAndReaped) {
  FakeSdk sdk;
  // `exec` puts sleep in the shell's place, so the process the runner kills is the sleeping one
  // itself and no grandchild is left holding the pipes.
  const auto quiet = sdk.script("platform-tools/adb", "exec /bin/sleep 30\n");
  EXPECT_THAT(run_command_text(quiet, {"devices"}, std::chrono::milliseconds(300)),
              HasError(AppError::Kind::Native, "adb timed out after 0.3s (stdout 0 bytes, stderr 0 bytes)"));
  expect_no_child_left();

  const auto talking =
      sdk.script("platform-tools/adb", "printf 'out'; printf ' waiting for device \\n' >&2; exec /bin/sleep 30\n");
  // The byte counts are those of the raw streams, the quoted text is trimmed: " waiting for device
  // " and its newline make 21 bytes. Standard output is only counted, not quoted.
  EXPECT_THAT(run_command_text(talking, {}, std::chrono::seconds(1)),
              HasError(AppError::Kind::Native, "adb timed out after 1s: waiting for device (stdout 3 bytes, stderr 21 bytes)"));
  expect_no_child_left();
}

}  // namespace
}  // namespace kelmora::android
