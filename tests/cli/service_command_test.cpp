// The `service` tree: its ten commands, their options, checks, defaults and help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tree_parse.hpp"

namespace kelmora::cli {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Args;
using testing::exited;
using testing::parsed;
using testing::service_command;
namespace sc = service_commands;

// Puts the word `service` in front of the rest, so service({"run"}) gives {"service", "run"}. No
// program name goes in: the tree is parsed from the first command word.
Args service(std::initializer_list<std::string> rest) {
  Args args{"service"};
  args.insert(args.end(), rest);
  return args;
}

//! The line of a help page that shows `item`.
std::string help_line(const std::string& page, const std::string& item) {
  // Takes the first match on the page, so `item` has to be specific enough, such as "--port
  // <PORT>", not to hit an earlier mention.
  auto at = page.find(item);
  if (at == std::string::npos) return {};
  // On the page's first line rfind returns npos, and npos + 1 wraps to 0, the start of the page,
  // so that line needs no case of its own.
  auto begin = page.rfind('\n', at) + 1;
  // If the last line has no newline, find returns npos and the count becomes huge; substr then
  // clips it to the end of the page.
  return page.substr(begin, page.find('\n', at) - begin);
}

// Sets only the four fields that have a command-line default. The others keep their initial
// values, so comparing whole sets also shows that the parser left those untouched.
LaunchSet default_launch_set() {
  LaunchSet launch;
  launch.port = 4310;
  launch.bind = net::IpAddress::loopback_v4();
  launch.video_codec = VideoCodecMode::Auto;
  launch.android_gpu = AndroidGpuMode::Host;
  return launch;
}

TEST(ServiceCommand, RunWithNoOptionsTakesTheDefaults) {
  sc::Run expected;
  expected.launch = default_launch_set();
  expected.server_kind = config::ServerKind::Standalone;
  Cli cli = parsed(service({"run"}));
  EXPECT_EQ(cli.command, Command{commands::Service{expected}});
  // The top-level record has a port of its own. The default of 4310 must land in the launch set
  // and leave this one empty.
  EXPECT_EQ(cli.port, std::nullopt);
}

TEST(ServiceCommand, EveryCommandWordReadsAsItsVariant) {
  EXPECT_EQ(service_command<sc::Start>(service({"start"})).launch, default_launch_set());
  EXPECT_EQ(service_command<sc::On>(service({"on"})), (sc::On{default_launch_set(), std::nullopt}));
  EXPECT_EQ(service_command<sc::Reset>(service({"reset"})), (sc::Reset{default_launch_set(), std::nullopt}));
  auto restart = service_command<sc::Restart>(service({"restart"}));
  // Restart keeps an absent port as nullopt instead of filling in 4310, so later code can tell
  // "not given" from "given as 4310" and use the existing service's port. The address and GPU mode
  // still get their defaults.
  EXPECT_EQ(restart.launch.port, std::nullopt);
  EXPECT_EQ(restart.launch.bind, net::IpAddress::loopback_v4());
  EXPECT_EQ(restart.launch.android_gpu, AndroidGpuMode::Host);
  // The returned records are dropped on purpose: service_command itself adds a failure when the
  // line is refused or parses as another variant.
  service_command<sc::Stop>(service({"stop"}));
  service_command<sc::Kill>(service({"kill"}));
  service_command<sc::Killall>(service({"killall"}));
  service_command<sc::Status>(service({"status"}));
  service_command<sc::Off>(service({"off"}));
}

TEST(ServiceCommand, EveryOptionReachesItsField) {
  // Mixes "--name value" with "--name=value" so that both forms are covered; --low-latency is a
  // flag and takes no value.
  auto run = service_command<sc::Run>(service({"run", "--metadata-path", "/tmp/m.json", "--port=0", "--bind", "::1",
                                               "--advertise-host", "mac.local", "--client-root=/srv/client",
                                               "--video-codec", "hardware", "--android-gpu=swangle", "--low-latency",
                                               "--stream-quality", "ci-software", "--local-stream-fps", "+60",
                                               "--access-token", "tok", "--pairing-code=123456",
                                               "--server-kind", "launch-agent"}));
  // Starts from a bare Run and not from default_launch_set(), because the line overrides each of
  // the defaults. The values differ from those defaults, so an option that got lost would show up
  // as a mismatch.
  sc::Run expected;
  expected.metadata_path = "/tmp/m.json";
  expected.launch.port = 0;
  expected.launch.bind = *net::IpAddress::parse("::1");
  expected.launch.advertise_host = "mac.local";
  expected.launch.client_root = "/srv/client";
  expected.launch.video_codec = VideoCodecMode::Hardware;
  expected.launch.android_gpu = AndroidGpuMode::Swangle;
  expected.launch.low_latency = true;
  expected.launch.stream_quality = StreamQualityProfile::CiSoftware;
  expected.launch.local_stream_fps = 60;
  expected.access_token = "tok";
  expected.pairing_code = "123456";
  expected.server_kind = config::ServerKind::LaunchAgent;
  EXPECT_EQ(run, expected);

  auto on = service_command<sc::On>(service({"on", "--access-token", "t", "--port", "9", "--port", "10"}));
  EXPECT_EQ(on.access_token, "t");
  EXPECT_EQ(on.launch.port, 10);  // the last one given wins
  EXPECT_EQ(service_command<sc::Restart>(service({"restart", "--port", "4311"})).launch.port, 4311);
  // An empty host after "=" is kept as an empty string, unlike an empty --client-root or
  // --metadata-path, which is refused.
  EXPECT_EQ(service_command<sc::Start>(service({"start", "--advertise-host="})).launch.advertise_host, "");
}

TEST(ServiceCommand, NumbersAreStrictDecimalsWithinTheirRange) {
  struct Case {
    const char* option;
    const char* value;
    // Holds the number to read, or nullopt where the line must be refused with status 2.
    std::optional<std::uint32_t> expected;
  };
  // Both ends of each range are tried with their outer neighbours: 0 to 65535 for the port (no row
  // below 0), 15 to 240 for the frame rate. The last row would become an allowed 15 if the number
  // were cut to 32 bits before the range check.
  const Case cases[] = {
      {"--port", "0", 0},
      {"--port", "65535", 65535},
      {"--port", "010", 10},
      {"--port", "+80", 80},
      {"--port", "65536", std::nullopt},
      {"--port", "0x10", std::nullopt},
      {"--port", "1e3", std::nullopt},
      {"--port", " 80", std::nullopt},
      {"--local-stream-fps", "15", 15},
      {"--local-stream-fps", "240", 240},
      {"--local-stream-fps", "14", std::nullopt},
      {"--local-stream-fps", "241", std::nullopt},
      {"--local-stream-fps", "4294967311", std::nullopt},  // 2^32 + 15
  };
  for (const auto& c : cases) {
    // Option and value share one argument, so a value such as " 80" or "+80" reaches the number
    // reader as it stands.
    Args args = service({"start", std::string(c.option) + "=" + c.value});
    if (c.expected) {
      auto launch = service_command<sc::Start>(args).launch;
      // A missing frame rate turns into 0, which no --local-stream-fps row expects, so a lost
      // option still fails the comparison.
      std::uint32_t got = std::string_view(c.option) == "--port" ? launch.port : launch.local_stream_fps.value_or(0);
      EXPECT_EQ(got, *c.expected) << testing::joined(args);
    } else {
      auto exit = exited(args);
      EXPECT_EQ(exit.status, 2) << testing::joined(args);
      // The prefix stops right after the option's name, before its value name and the reason, so
      // one check serves both options and all kinds of refusal.
      EXPECT_THAT(exit.err, StartsWith(std::string("error: invalid value '") + c.value + "' for '" + c.option))
          << testing::joined(args);
    }
  }
}

TEST(ServiceCommand, ValueSetsTakeNamesAndAliasesExactly) {
  EXPECT_EQ(service_command<sc::Start>(service({"start", "--video-codec", "h264-software"})).launch.video_codec,
            VideoCodecMode::Software);
  EXPECT_EQ(service_command<sc::Start>(service({"start", "--android-gpu", "swiftshader-indirect"})).launch.android_gpu,
            AndroidGpuMode::SwiftshaderIndirect);
  EXPECT_EQ(service_command<sc::Reset>(service({"reset", "--android-gpu", "swiftshader_indirect"})).launch.android_gpu,
            AndroidGpuMode::SwiftshaderIndirect);

  auto codec = exited(service({"start", "--video-codec", "Software"}));
  EXPECT_EQ(codec.status, 2);
  // Case counts, so "Software" is refused. The newline ending the expected text proves that the
  // list stops at `software` and does not offer the accepted alias h264-software.
  EXPECT_THAT(codec.err, HasSubstr("'Software' for '--video-codec <VIDEO_CODEC>': possible values: auto, hardware, "
                                   "software\n"));
  auto gpu = exited(service({"on", "--android-gpu", "Host"}));
  EXPECT_THAT(gpu.err, HasSubstr("possible values: auto, host, software, lavapipe, swiftshader, swangle, "
                                 "swiftshader_indirect\n"));
  // The underscore spelling is no alias here, although the GPU mode takes swiftshader_indirect
  // with either separator.
  EXPECT_THAT(exited(service({"start", "--stream-quality", "ci_software"})).err,
              HasSubstr("possible values: quality, full, balanced, fast, smooth, economy, low, tiny, ci-software\n"));
  EXPECT_THAT(exited(service({"run", "--server-kind", "Workspace"})).err,
              HasSubstr("possible values: launch-agent, workspace, foreground, standalone\n"));
}

TEST(ServiceCommand, AddressesAndPathsAreChecked) {
  EXPECT_EQ(service_command<sc::Start>(service({"start", "--bind", "0.0.0.0"})).launch.bind, net::IpAddress());
  // Only a bare address literal will do: a host name, an address with a port, a bracketed IPv6
  // address and a three-part IPv4 address are all refused. IPv6 without brackets, as in "::1", is
  // accepted.
  for (const char* bind : {"localhost", "127.0.0.1:80", "[::1]", "1.2.3"}) {
    auto exit = exited(service({"start", "--bind", bind}));
    EXPECT_EQ(exit.status, 2) << bind;
    EXPECT_THAT(exit.err, StartsWith(std::string("error: invalid value '") + bind + "' for '--bind <BIND>'"));
  }
  // An empty path is refused both after "=" and as a separate empty argument. The expected prefix
  // ends at "--" because the option differs between the rows.
  for (const Args& args : {service({"start", "--client-root="}), service({"run", "--metadata-path="}),
                           service({"restart", "--client-root", ""})}) {
    auto exit = exited(args);
    EXPECT_EQ(exit.status, 2) << testing::joined(args);
    EXPECT_THAT(exit.err, StartsWith("error: invalid value '' for '--")) << testing::joined(args);
  }
}

TEST(ServiceCommand, OptionsOfOtherCommandsAreUnknown) {
  // Each of these options is valid on some other service command, for example --access-token on
  // `run` and `on`, or --bind on `start`. The rows therefore test that options are scoped to their
  // command, not that the names are unknown everywhere.
  for (const Args& args : {service({"start", "--access-token", "t"}), service({"restart", "--access-token", "t"}),
                           service({"on", "--pairing-code", "1"}), service({"reset", "--metadata-path", "/m"}),
                           service({"start", "--server-kind", "workspace"}), service({"stop", "--bind", "::1"})}) {
    auto exit = exited(args);
    EXPECT_EQ(exit.status, 2) << testing::joined(args);
    EXPECT_THAT(exit.err, StartsWith("error: unexpected argument '--")) << testing::joined(args);
  }
}

TEST(ServiceCommand, BareServicePrintsItsHelpAsARefusal) {
  // The same kind of page goes to stderr with status 2 here, but to stdout with status 0 when
  // --help asks for it.
  auto exit = exited({"service"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_THAT(exit.err, StartsWith("Usage: kelmora service [OPTIONS] <COMMAND>\n"));
  EXPECT_THAT(exit.err, HasSubstr("\nCommands:\n"));
}

TEST(ServiceCommand, HelpListsTheCommandsInOrderButNeverRun) {
  auto exit = exited(service({"--help"}));
  EXPECT_EQ(exit.status, 0);
  const std::string kill_about = "Stop every KelMora service process, including services from another binary";
  // Names are padded to the longest, `killall`, plus two blanks, so descriptions start nine
  // characters after the name does. Commands without a description end right after their name,
  // with no trailing blanks.
  EXPECT_THAT(exit.out, HasSubstr("\nCommands:\n"
                                  "  start\n"
                                  "  on\n"
                                  "  restart\n"
                                  "  reset\n"
                                  "  stop\n"
                                  "  kill     " + kill_about + "\n"
                                  "  killall  " + kill_about + "\n"
                                  "  status\n"
                                  "  off\n"
                                  "  help     "));
  // This searches the whole page for the three letters, so any description that contains a word
  // like "running" would fail the test too.
  EXPECT_THAT(exit.out, Not(HasSubstr("run")));
}

TEST(ServiceCommand, HelpShowsDefaultsAndValueNamesAndHidesServerKind) {
  auto start = exited(service({"start", "--help"}));
  EXPECT_EQ(start.status, 0);
  // The closing newline after the codec list and the bracket after the GPU list pin where each
  // ends, so an alias added to either would be noticed.
  EXPECT_THAT(start.out, AllOf(HasSubstr("--port <PORT>"), HasSubstr("[default: 4310]"),
                               HasSubstr("--bind <BIND>"), HasSubstr("[default: 127.0.0.1]"),
                               HasSubstr("[default: auto] [possible values: auto, hardware, software]\n"),
                               HasSubstr("[default: host] [possible values: auto, host, software, lavapipe, "
                                         "swiftshader, swangle, swiftshader_indirect]\n"),
                               HasSubstr("--local-stream-fps <LOCAL_STREAM_FPS>"), Not(HasSubstr("h264-software")),
                               Not(HasSubstr("access-token"))));

  auto restart = exited(service({"restart", "--help"}));
  // EndsWith also proves that nothing follows the sentence on that line, such as a default tag.
  EXPECT_THAT(help_line(restart.out, "--port <PORT>"),
              ::testing::EndsWith("  Defaults to the existing service port, or 4310 when no service state exists"));
  // The sentence above mentions 4310 itself, so the search has to be for the bracketed tag and not
  // for the number.
  EXPECT_THAT(restart.out, Not(HasSubstr("[default: 4310]")));

  auto run = exited(service({"run", "--help"}));
  EXPECT_EQ(run.status, 0);
  // Both the option and its default value must be absent, since a leftover "[default: standalone]"
  // would give the hidden option away.
  EXPECT_THAT(run.out, AllOf(HasSubstr("--metadata-path <METADATA_PATH>"), HasSubstr("--pairing-code <PAIRING_CODE>"),
                             Not(HasSubstr("server-kind")), Not(HasSubstr("standalone"))));
  // Hidden from help does not mean switched off: the option still parses.
  EXPECT_EQ(service_command<sc::Run>(service({"run", "--server-kind", "workspace"})).server_kind,
            config::ServerKind::Workspace);
}

}  // namespace
}  // namespace kelmora::cli
