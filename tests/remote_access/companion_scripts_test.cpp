/*
 * Checks how provider subcommands become the argument list of a companion script, where that
 * script is looked for, and how its exit status is put into words. The options of a subcommand
 * take two paths: most go into the arguments, while the host token is fetched by a separate
 * function and stays out of them. A missing token stops `connect` before a script is started.
 */
#include "remote_access/companion_scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "process/foreground.hpp"
#include "support/scoped_settings.hpp"

namespace kelmora::remote_access {
namespace {

using Args = std::vector<std::string>;

TEST(ProviderArgsTest, EachSubcommandForwardsItsOptions) {
  // Options left unset do not appear at all, and the port is passed on as a loopback URL rather
  // than a number.
  cli::provider_commands::Run defaults;
  defaults.max_capacity = 1;
  defaults.simulator_template = "iPhone 17 Pro";
  defaults.port = 4310;
  defaults.video_codec = cli::VideoCodecMode::Software;
  defaults.stream_quality = cli::StreamQualityProfile::Smooth;
  EXPECT_EQ(provider_script_args(defaults),
            (Args{"run", "--max-capacity", "1", "--simulator-template", "iPhone 17 Pro", "--local-url",
                  "http://127.0.0.1:4310", "--video-codec", "software", "--stream-quality", "smooth"}));

  // Blank texts are left out of `run`, others passed untrimmed; --config comes first.
  auto run = defaults;
  run.port = 5000;
  run.host_id = " ";
  run.orvane_url = " a ";
  run.host_token = "";
  run.config = "/etc/c.json";
  // The byte 0xFF is not valid UTF-8, so it reaches the arguments as the replacement character, EF
  // BF BD.
  run.work_root = std::string("/w/\xff");
  EXPECT_EQ(provider_script_args(run),
            (Args{"run", "--config", "/etc/c.json", "--orvane-url", " a ", "--work-root", "/w/\xEF\xBF\xBD",
                  "--max-capacity", "1", "--simulator-template", "iPhone 17 Pro", "--local-url",
                  "http://127.0.0.1:5000", "--video-codec", "software", "--stream-quality", "smooth"}));

  // `connect` passes its texts even when empty, then --config and --work-root; the host token
  // goes to the environment only.
  cli::provider_commands::Connect connect{"", "", "", std::filesystem::path("c"), std::filesystem::path("w")};
  EXPECT_EQ(provider_script_args(connect),
            (Args{"connect", "--orvane-url", "", "--host-id", "", "--config", "c", "--work-root", "w"}));
  // An empty token given to `connect` is returned as it is, while the same empty text in `run`
  // counts as no token.
  EXPECT_EQ(provider_host_token(connect), "");
  EXPECT_EQ(provider_host_token(run), std::nullopt);
  run.host_token = " t ";
  EXPECT_EQ(provider_host_token(run), " t ");
  const auto with_token = provider_script_args(run);
  // The untrimmed token is searched for as a whole argument, to show that setting it does not
  // change the command line.
  EXPECT_EQ(std::count(with_token.begin(), with_token.end(), " t "), 0);

  EXPECT_EQ(provider_script_args(cli::provider_commands::Status{}), (Args{"status"}));
  EXPECT_EQ(provider_script_args(cli::provider_commands::Status{std::filesystem::path("x.json")}),
            (Args{"status", "--config", "x.json"}));
}

// `connect` may leave the token off its command line and take the caller's own setting; with
// neither it fails before any script runs.
TEST(ProviderArgsTest, ConnectTakesTheGivenHostTokenElseTheInheritedOne) {
  struct Case {
    std::optional<std::string> given;
    env::Snapshot settings;
    std::optional<std::string> token;
  };
  // A given token wins over the inherited one, and an inherited empty text counts as unset.
  const Case cases[] = {
      {"t", {{"KELMORA_HOST_TOKEN", "inherited"}}, "t"},
      {std::nullopt, {{"KELMORA_HOST_TOKEN", "inherited"}}, "inherited"},
      {std::nullopt, {{"KELMORA_HOST_TOKEN", ""}}, std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.settings));
    testing::ScopedSettings settings(c.settings);
    cli::provider_commands::Connect connect{.orvane_url = "u", .host_id = "h", .host_token = c.given, .config = {}, .work_root = {}};
    EXPECT_EQ(provider_host_token(connect), c.token);
    // The command is run only where no token is expected; with one it would go on to start a real
    // script.
    if (!c.token) {
      auto refused = run_provider_command(connect);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().to_string(),
                "provider connect needs a host token: pass --host-token or set KELMORA_HOST_TOKEN");
    }
  }
}

TEST(CompanionScriptsTest, TheInstalledCopyIsTheOnlyCandidateUnlessProjectCopiesAreAllowed) {
  testing::ScopedSettings plain;
  const auto installed = companion_script_candidates(kBridgeScript);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].filename(), "orvane-provider-bridge.mjs");

  // Allowing project copies puts two candidates ahead of the installed one, which stays as the
  // last resort; the second of them is looked up from the current directory.
  testing::ScopedSettings allowed(env::Snapshot{{std::string(kProjectScriptsSetting), "1"}});
  const auto all = companion_script_candidates(kBridgeScript);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], installed[0]);
  EXPECT_EQ(all[1], std::filesystem::current_path() / kBridgeScript);
}

TEST(CompanionScriptsTest, ExitStatusesReadInTheSystemForm) {
  // These are raw wait statuses: the exit code sits in the second byte, so 3 << 8 is 768, while
  // the low seven bits hold a signal and 0x80 marks a core dump.
  EXPECT_EQ(process::exit_status_text(3 << 8), "exit status: 3");
  EXPECT_EQ(process::exit_status_text(15), "signal: 15 (SIGTERM)");
  EXPECT_EQ(process::exit_status_text(6 | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  // The shell sends the signal to itself, since $$ is its own process id, so a real status goes
  // through the same wording.
  auto status = process::run_foreground("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(process::exit_status_text(*status), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace kelmora::remote_access
