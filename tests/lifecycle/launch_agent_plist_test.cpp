/*
 * Tests the launchd job description from both ends: building the plist text and argument list from
 * ServiceOptions, and reading an installed plist back to compare it with the options wanted. The
 * round-trip test joins the two by writing a plist to a temporary directory, reading it and
 * changing one option at a time. Credentials travel in the environment section and not in the
 * arguments, so they are read back separately. The remaining tests cover the small parsers for
 * arguments, ports and launchctl output, and how missing credentials are filled in. Tests whose
 * results depend on settings install a ScopedSettings first.
 */
#include "lifecycle/launch_agent_plist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle/launch_agent.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::lifecycle {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;
using service::argument_value;
using service::installed_job_from_plist;
using service::kServiceLabel;
using service::parse_port_text;
using service::plist_path_for_label;

// The token holds an ampersand on purpose, so that writing it needs XML escaping and reading it
// back needs the reverse.
ServiceOptions options_with_credentials() {
  ServiceOptions options;
  options.port = 4310;
  options.low_latency = true;
  options.stream_quality = "smooth";
  options.access_token = "t0k&n";
  options.pairing_code = "123456";
  return options;
}

TEST(LaunchAgentPlist, TextEscapesValuesAndKeepsCredentialsOffTheArgumentList) {
  // One setting is blank and one is padded, to tell apart dropping a blank value from trimming a
  // value that has content.
  kelmora::testing::ScopedSettings settings(env::Snapshot{{"JAVA_HOME", "   "}, {"ANDROID_HOME", " /sdk "}});
  // Each path carries different XML special characters, so between them the five escapes &amp;,
  // &lt;, &gt;, &quot; and &apos; are all exercised.
  auto text = plist_contents("/opt/a&b/kelmora", "/srv/<client>", "/logs/o\"ut.log", "/logs/'err'.log",
                             options_with_credentials());
  EXPECT_THAT(text, HasSubstr("  <string>org.tesselweaver.kelmora</string>\n"));
  EXPECT_THAT(text, HasSubstr("    <string>/opt/a&amp;b/kelmora</string>\n"));
  EXPECT_THAT(text, HasSubstr("    <string>/srv/&lt;client&gt;</string>\n"));
  EXPECT_THAT(text, HasSubstr("  <string>/logs/o&quot;ut.log</string>\n"));
  EXPECT_THAT(text, HasSubstr("  <string>/logs/&apos;err&apos;.log</string>\n"));
  // A blank setting is left out; a padded one is kept as it is.
  EXPECT_THAT(text, Not(HasSubstr("JAVA_HOME")));
  EXPECT_THAT(text, HasSubstr("    <key>ANDROID_HOME</key>\n    <string> /sdk </string>\n"));
  EXPECT_THAT(text, HasSubstr("    <key>KELMORA_ACCESS_TOKEN</key>\n    <string>t0k&amp;n</string>\n"));
  EXPECT_THAT(text, HasSubstr("    <key>KELMORA_PAIRING_CODE</key>\n    <string>123456</string>\n"));
  // Arguments of a running process show up in process listings, so the credentials must not appear
  // as options there.
  EXPECT_THAT(text, Not(HasSubstr("--access-token")));
  EXPECT_THAT(text, Not(HasSubstr("--pairing-code")));
  // The two closing lines are 8 and 9 characters with their newlines, 17 in all, so nothing may
  // follow them.
  EXPECT_EQ(text.substr(text.size() - 17), "</dict>\n</plist>\n");
}

TEST(LaunchAgentPlist, WithoutSettingsTheEnvironmentKeyIsAbsent) {
  // An empty snapshot together with default options leaves nothing to put in the environment
  // section, and the key must then go away altogether instead of holding an empty dictionary.
  kelmora::testing::ScopedSettings settings(env::Snapshot{});
  ServiceOptions options;
  auto text = plist_contents("/k", "/c", "/o", "/e", options);
  EXPECT_THAT(text, Not(HasSubstr("EnvironmentVariables")));
  EXPECT_THAT(text, HasSubstr("  <key>KeepAlive</key>\n  <true/>\n  <key>StandardOutPath</key>\n"));
}

TEST(LaunchAgentPlist, ArgumentListHasTheFixedItemsThenTheOptionalOnesInOrder) {
  auto options = options_with_credentials();
  options.bind = *net::IpAddress::parse("::1");
  options.android_gpu = cli::AndroidGpuMode::SwiftshaderIndirect;
  // The whole list is compared, so order counts: values with defaults such as the codec are
  // written even when not set, while the low latency flag and the stream quality come last and
  // only when asked for. The credentials in these options must not show up.
  EXPECT_EQ(launch_agent_arguments("/k", "/c", options),
            (Args{"/k", "service", "run", "--port", "4310", "--bind", "::1", "--client-root", "/c", "--video-codec",
                  "auto", "--android-gpu", "swiftshader_indirect", "--server-kind", "launch-agent", "--low-latency",
                  "--stream-quality", "smooth"}));
}

TEST(LaunchAgentPlist, WrittenTextReadsBackWithArgumentsAndCredentials) {
  kelmora::testing::ScopedSettings settings(env::Snapshot{});
  kelmora::testing::TempDir dir;
  auto options = options_with_credentials();
  auto path = dir.write("job.plist", plist_contents("/k", "/c", "/o", "/e", options));
  auto job = installed_job_from_plist(path);
  ASSERT_THAT(job, kelmora::testing::IsOk());
  // There are two layers to check before using the job: the read can fail, and a read that
  // succeeds can still hold no job.
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->arguments, launch_agent_arguments("/k", "/c", options));
  // The token was written as t0k&amp;n and has to come back unescaped, or the match below would
  // fail on a correctly installed job.
  EXPECT_EQ(credentials_of(**job).access_token, "t0k&n");
  EXPECT_EQ(credentials_of(**job).pairing_code, "123456");
  EXPECT_TRUE(installed_job_matches(**job, options, "/c"));

  struct Case {
    const char* what;
    void (*change)(ServiceOptions&);
  };
  const Case differs[] = {
      {"port", [](ServiceOptions& o) { o.port = 5000; }},
      {"low latency", [](ServiceOptions& o) { o.low_latency = false; }},
      {"token", [](ServiceOptions& o) { o.access_token = "other"; }},
      {"no pairing code", [](ServiceOptions& o) { o.pairing_code.reset(); }},
      {"codec", [](ServiceOptions& o) { o.video_codec = cli::VideoCodecMode::Software; }},
      {"frame rate", [](ServiceOptions& o) { o.local_stream_fps = 30; }},
  };
  for (const auto& c : differs) {
    // Work on a copy, so each case differs from the installed job in exactly one option and a
    // failure points at that option.
    auto changed = options;
    c.change(changed);
    EXPECT_FALSE(installed_job_matches(**job, changed, "/c")) << c.what;
  }
  EXPECT_FALSE(installed_job_matches(**job, options, "/other")) << "client root";
}

TEST(LaunchAgentPlist, ReadingSkipsOtherItemsAndReportsBrokenFiles) {
  kelmora::testing::TempDir dir;
  auto mixed = dir.write("mixed.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProgramArguments</key><array>"
                         "<string>a</string><integer>7</integer><string>b</string></array></dict></plist>");
  auto job = installed_arguments_from_plist(mixed);
  ASSERT_THAT(job, kelmora::testing::IsOk());
  // The integer between the two strings is skipped; it neither ends the list nor makes the read
  // fail.
  EXPECT_EQ(**job, (Args{"a", "b"}));

  auto no_args = dir.write("none.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>");
  // A plist without arguments and a file that does not exist both count as nothing installed, not
  // as an error. Only a file that cannot be read as a property list gives one, and its message
  // names the path.
  EXPECT_THAT(installed_arguments_from_plist(no_args), kelmora::testing::IsOkAndHolds(std::nullopt));
  EXPECT_THAT(installed_arguments_from_plist(dir.path() / "missing.plist"),
              kelmora::testing::IsOkAndHolds(std::nullopt));
  auto broken = dir.write("broken.plist", "not a property list");
  auto read = installed_arguments_from_plist(broken);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().to_string(), HasSubstr("read " + broken.string()));
}

TEST(LaunchAgentPlist, ArgumentValuesAndPorts) {
  struct Case {
    Args args;
    std::optional<std::string> value;
    std::optional<std::uint16_t> port;
  };
  // The first occurrence of an option decides: with a blank value followed by a second --port 5000
  // the result is none, not 5000. Values are trimmed, so " 81 " gives "81", but a plus sign stays
  // in the text and is accepted only by the port parser. 70000 is found as text yet gives no port,
  // as it exceeds 65535.
  const Case cases[] = {
      {{"k", "--port", "  ", "--port", "5000"}, std::nullopt, std::nullopt},
      {{"k", "--port", "+4310"}, "+4310", 4310},
      {{"k", "--port", "70000"}, "70000", std::nullopt},
      {{"k", "--port", " 81 "}, "81", 81},
      {{"k", "--port"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = argument_value(c.args, "--port");
    EXPECT_EQ(value, c.value) << c.args.back();
    // A missing value must not reach the port parser, so the expected port is none in those cases
    // too.
    EXPECT_EQ(value ? parse_port_text(*value) : std::nullopt, c.port) << c.args.back();
  }
  EXPECT_EQ(installed_executable_path({}), "kelmora");
  // A blank value counts as an absent option, so it agrees with no pairing code and disagrees with
  // a real one.
  EXPECT_TRUE(optional_argument_matches({"--pairing-code", " "}, "--pairing-code", std::nullopt));
  EXPECT_FALSE(optional_argument_matches({"--pairing-code", " "}, "--pairing-code", "123456"));
  EXPECT_TRUE(flag_matches({"a", "--low-latency"}, true));
  EXPECT_FALSE(flag_matches({"a"}, true));
}

TEST(LaunchAgentPlist, PathsNeedHome) {
  kelmora::testing::ScopedSettings settings(env::Snapshot{});
  // With no settings at all there is no HOME to build the path from, and both functions report
  // that instead of falling back to a relative path.
  EXPECT_THAT(plist_path_for_label(kServiceLabel), kelmora::testing::HasError("HOME is not set"));
  EXPECT_THAT(log_dir(), kelmora::testing::HasError("HOME is not set"));
}

TEST(LaunchctlPrint, FirstNumericPidLineWins) {
  // The abc line is passed over because its value is no number, and the search goes on to 4242;
  // the later 7 is not looked at. The carriage return after abc checks that mixed line endings do
  // no harm.
  EXPECT_EQ(pid_from_launchctl_print("x = {\n\tpid = abc\r\n\tpid = 4242\n\tpid = 7\n}\n"), 4242u);
  EXPECT_EQ(pid_from_launchctl_print("x = {\n\tstate = spawn scheduled\n}\n"), std::nullopt);
  EXPECT_EQ(pid_from_launchctl_print("\tpid = +12\n"), 12u);
}

TEST(LaunchAgentCredentials, GivenOnesStayInstalledOnesFillTheRest) {
  ServiceOptions options;
  options.access_token = "mine";
  // Each credential is settled on its own: the token given by the caller stays, while the empty
  // pairing code takes the installed one.
  apply_credentials(options, ServiceCredentials{"installed", "654321"});
  EXPECT_EQ(options.access_token, "mine");
  EXPECT_EQ(options.pairing_code, "654321");

  ServiceOptions fresh;
  // With nothing given and nothing installed both credentials are still filled in, so a service
  // does not start without them. The lengths are 64 characters for the token and 6 for the pairing
  // code.
  apply_credentials(fresh, std::nullopt);
  ASSERT_TRUE(fresh.access_token && fresh.pairing_code);
  EXPECT_EQ(fresh.access_token->size(), 64u);
  EXPECT_EQ(fresh.pairing_code->size(), 6u);
}

}  // namespace
}  // namespace kelmora::lifecycle
