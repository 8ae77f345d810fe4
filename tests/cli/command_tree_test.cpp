// The root command and the rules the tree adds on top of the parser library.
#include "cli/command_tree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/command_table.hpp"
#include "cli/default_invocation.hpp"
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

// Matched literally, spaces and line ends included, both in the help on standard output and in
// refusals on standard error. A change to the root usage text therefore fails several tests at
// once.
constexpr const char* kRootUsage =
    "Usage: kelmora [OPTIONS] [SIMULATOR_NAME_OR_UDID]\n"
    "       kelmora <COMMAND> [OPTIONS]\n";

TEST(RootCommand, VersionGoesToStandardOutput) {
  // The last line has no subcommand, and without -V it would be refused for that. The version
  // switch ends the parse before the missing subcommand is noticed.
  for (const Args& args : {Args{"-V"}, Args{"--version"}, Args{"--device", "X", "-V"}}) {
    auto exit = exited(args);
    EXPECT_EQ(exit.status, 0);
    // The whole output is compared, so this string has to change together with the program's
    // version.
    EXPECT_EQ(exit.out, "kelmora 0.1.31\n");
    EXPECT_EQ(exit.err, "");
  }
  // Root only.
  EXPECT_EQ(exited({"service", "status", "-V"}).status, 2);
}

TEST(RootCommand, HelpShowsAboutUsageCommandsAndAfterHelp) {
  // The two switches and the help command must give the same root page, so one set of expectations
  // serves all three.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}}) {
    auto exit = exited(args);
    EXPECT_EQ(exit.status, 0) << testing::joined(args);
    EXPECT_EQ(exit.err, "");
    EXPECT_THAT(exit.out, StartsWith(std::string("Simulator superpowers for agents\n\n") + kRootUsage));
    EXPECT_THAT(exit.out, HasSubstr("\nCommands:\n  kill "));
    // The padding between name and description is part of the match here and in the --server-url
    // line below, so a different column width in the help layout fails the test.
    EXPECT_THAT(exit.out, HasSubstr("\n  link               Print a universal link"));
    EXPECT_THAT(exit.out, HasSubstr("-p, --port <PORT>"));
    EXPECT_THAT(exit.out, HasSubstr("-a, --autostart"));
    EXPECT_THAT(exit.out, HasSubstr("--device <SIMULATOR_NAME_OR_UDID>  Override the simulator target for this command"));
    EXPECT_THAT(exit.out, HasSubstr("      --server-url <SERVER_URL>          The KelMora service to use (else KELMORA_SERVER_URL)"));
    EXPECT_THAT(exit.out, HasSubstr("\nRun without a subcommand to start or reuse the background KelMora service and "
                                    "print its URLs. Pass a simulator name or UDID as the only argument to select "
                                    "it in the UI.\n"));
  }
  // The after-help belongs to the root alone.
  EXPECT_THAT(exited({"service", "--help"}).out, Not(HasSubstr("Run without a subcommand")));
}

// The flag parser accepts an empty line and returns the defaults. This covers an empty line that
// reaches the tree instead: the help text goes to standard error with status 2, and standard
// output stays empty.
TEST(RootCommand, AnEmptyLineShowsTheHelpAsARefusal) {
  auto exit = exited({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  EXPECT_THAT(exit.err, HasSubstr(kRootUsage));
}

TEST(RootCommand, RootOptionsAreRead) {
  struct Case {
    Args args;
    std::optional<std::uint16_t> port;
    bool autostart;
    bool open;
  };
  // A port that was not given stays nullopt rather than becoming a default number. The number is
  // read as decimal, so -p010 is 10 and not octal 8, and a leading plus is allowed. In -p=5 the
  // equals sign is dropped from the value. In -ap 7 the two short options are bundled, and p,
  // being last, takes the next argument. A repeated --port keeps the last value, here 2.
  const Case cases[] = {
      {{"service", "status"}, std::nullopt, false, false},
      {{"-p", "4310", "service", "status"}, 4310, false, false},
      {{"--port=+80", "service", "status"}, 80, false, false},
      {{"-p010", "service", "status"}, 10, false, false},
      {{"-p=5", "service", "status"}, 5, false, false},
      {{"-ap", "7", "--open", "service", "status"}, 7, true, true},
      {{"--port", "1", "--port", "2", "service", "status"}, 2, false, false},
  };
  for (const auto& c : cases) {
    Cli cli = parsed(c.args);
    EXPECT_EQ(cli.port, c.port) << testing::joined(c.args);
    EXPECT_EQ(cli.autostart, c.autostart) << testing::joined(c.args);
    EXPECT_EQ(cli.open, c.open) << testing::joined(c.args);
  }
}

TEST(RootCommand, PortIsAStrictSixteenBitNumber) {
  // The empty entry makes the argument --port=, which counts as a supplied but invalid value. That
  // differs from an option at the end of the line with nothing after it, which is refused as
  // lacking a value.
  for (const char* port : {"70000", "0x10", "1e3", "4310.0", ""}) {
    auto exit = exited({"--port=" + std::string(port), "service", "status"});
    EXPECT_EQ(exit.status, 2) << port;
    EXPECT_THAT(exit.err, AllOf(StartsWith("error: invalid value '" + std::string(port) + "' for '--port <PORT>'"),
                                HasSubstr(kRootUsage)))
        << port;
  }
  // The upper limit is that of sixteen bits, so 65535 is the last port that fits, and the message
  // has to state the range.
  EXPECT_THAT(exited({"-p", "70000", "service", "status"}).err, HasSubstr("70000 is not in the range 0 to 65535"));
}

TEST(GlobalOptions, AreAcceptedAtAnyDepthAndLiftedToTheRoot) {
  struct Case {
    Args args;
    std::optional<std::string> device;
    std::optional<std::string> server_url;
  };
  // The position of the option does not matter: before service, between service and status, or
  // after status, the value ends up in the same field of Cli. When it is given at two levels the
  // later one wins, so A at the root is replaced by B after status. Blank and empty values are
  // kept as given and are not turned into nullopt. The --port after start belongs to the start
  // command, not to the root.
  const Case cases[] = {
      {{"--device", "X", "service", "status"}, "X", std::nullopt},
      {{"service", "--device", "X", "status"}, "X", std::nullopt},
      {{"service", "status", "--device", "X"}, "X", std::nullopt},
      {{"service", "start", "--device=X", "--port", "1"}, "X", std::nullopt},
      {{"--device", "A", "service", "status", "--device", "B"}, "B", std::nullopt},
      {{"--server-url", "http://h:1", "service", "stop"}, std::nullopt, "http://h:1"},
      {{"service", "stop", "--server-url=http://h:1"}, std::nullopt, "http://h:1"},
      {{"service", "run", "--server-url", " ", "--device", ""}, "", " "},
  };
  for (const auto& c : cases) {
    Cli cli = parsed(c.args);
    EXPECT_EQ(cli.device, c.device) << testing::joined(c.args);
    EXPECT_EQ(cli.server_url, c.server_url) << testing::joined(c.args);
  }
}

TEST(GlobalOptions, RootOnlyOptionsAreRefusedBelowTheRoot) {
  // None of these lines uses service start, because that command has a --port of its own and would
  // accept it.
  for (const Args& args : {Args{"service", "stop", "--port", "5"}, Args{"service", "status", "--open"},
                           Args{"service", "status", "-a"}, Args{"service", "--autostart", "stop"},
                           Args{"service", "kill", "-p", "5"}}) {
    auto exit = exited(args);
    EXPECT_EQ(exit.status, 2) << testing::joined(args);
    // The expected text stops after the hyphen so that one check fits both the long and the short
    // spellings in the list.
    EXPECT_THAT(exit.err, StartsWith("error: unexpected argument '-")) << testing::joined(args);
  }
}

TEST(TreeRules, OneCommandPerLevelSoValueWordsAreNeverCommands) {
  // A word after the chosen command is a stray word, never a second command.
  EXPECT_THAT(exited({"service", "start", "stop"}).err, StartsWith("error: unexpected argument 'stop' found"));
  // The word service names a valid command at the root, but once status has been chosen it is not
  // looked up again.
  EXPECT_THAT(exited({"service", "status", "service"}).err, StartsWith("error: unexpected argument 'service'"));
  // In a value position a command word is just the value.
  auto start = testing::service_command<service_commands::Start>(
      {"service", "start", "--advertise-host", "stop", "--client-root", "service"});
  EXPECT_EQ(start.launch.advertise_host, "stop");
  EXPECT_EQ(start.launch.client_root, std::filesystem::path("service"));
}

TEST(TreeRules, HyphenValuesOnlyWhenJoinedWithEquals) {
  // After an equals sign even a bare -- is plain text, so it becomes the client root instead of
  // ending the options.
  auto joined = testing::service_command<service_commands::Start>(
      {"service", "start", "--advertise-host=-x", "--client-root=--"});
  EXPECT_EQ(joined.launch.advertise_host, "-x");
  EXPECT_EQ(joined.launch.client_root, std::filesystem::path("--"));

  struct Case {
    Args args;
    const char* error;
  };
  // A separate argument that starts with a hyphen is not taken as a value, so --port -5 is refused
  // as having none. Joined as --port=-5, the text does reach the number check and is refused there
  // as invalid. With no option before it, -5 is simply an unexpected argument. Messages name the
  // long form even when -p was typed. The flag parser differs: it accepts --advertise-host --open
  // and takes --open as the host.
  const Case refused[] = {
      {{"service", "start", "--port", "-5"}, "error: a value is required for '--port <PORT>' but none was supplied"},
      {{"service", "start", "--advertise-host", "-x"}, "error: a value is required for '--advertise-host <ADVERTISE_HOST>'"},
      {{"service", "start", "--bind", "--low-latency"}, "error: a value is required for '--bind <BIND>'"},
      {{"service", "start", "--bind"}, "error: a value is required for '--bind <BIND>'"},
      {{"-p", "-1", "service", "status"}, "error: a value is required for '--port <PORT>'"},
      {{"service", "start", "--port=-5"}, "error: invalid value '-5' for '--port <PORT>'"},
      {{"service", "start", "-5"}, "error: unexpected argument '-5' found"},
      {{"service", "start", "-"}, "error: unexpected argument '-' found"},
  };
  for (const auto& c : refused) {
    auto exit = exited(c.args);
    EXPECT_EQ(exit.status, 2) << testing::joined(c.args);
    EXPECT_THAT(exit.err, StartsWith(c.error)) << testing::joined(c.args);
  }
}

TEST(TreeRules, RefusalsCarryTheUsageOfTheCommandBeingParsed) {
  struct Case {
    Args args;
    const char* error;
    const char* usage;
  };
  // The usage shown is that of the deepest command reached before the error. An unknown word after
  // service gives the usage of service, while a bad option after service start gives that of
  // start. An unknown option is reported by name alone, so --bogus=1 is named as --bogus. A switch
  // such as --low-latency takes no value, not even true.
  const Case cases[] = {
      {{"ui"}, "error: unrecognized subcommand 'ui'", kRootUsage},
      {{"serve", "--port", "1"}, "error: unrecognized subcommand 'serve'", kRootUsage},
      {{"daemon"}, "error: unrecognized subcommand 'daemon'", kRootUsage},
      {{"My", "iPhone"}, "error: unrecognized subcommand 'My'", kRootUsage},
      {{"--bogus"}, "error: unexpected argument '--bogus' found", kRootUsage},
      {{"--device", "X"}, "error: a subcommand is required but one was not provided", kRootUsage},
      {{"service", "bogus"}, "error: unrecognized subcommand 'bogus'", "Usage: kelmora service [OPTIONS] <COMMAND>\n"},
      {{"service", "--device", "X"}, "error: a subcommand is required", "Usage: kelmora service [OPTIONS] <COMMAND>\n"},
      {{"service", "start", "--bogus=1"}, "error: unexpected argument '--bogus' found",
       "Usage: kelmora service start [OPTIONS]\n"},
      {{"service", "start", "--low-latency=true"},
       "error: unexpected value 'true' for '--low-latency' found; no more were expected",
       "Usage: kelmora service start [OPTIONS]\n"},
      {{"service", "stop", "--", "x"}, "error: unexpected argument", "Usage: kelmora service stop [OPTIONS]\n"},
  };
  for (const auto& c : cases) {
    auto exit = exited(c.args);
    EXPECT_EQ(exit.status, 2) << testing::joined(c.args);
    EXPECT_EQ(exit.out, "");
    // The two line breaks require a blank line between the error and the usage. Matching only the
    // start of the error leaves room for further detail after it.
    EXPECT_THAT(exit.err, AllOf(StartsWith(c.error), HasSubstr(std::string("\n\n") + c.usage)))
        << testing::joined(c.args);
  }
}

TEST(TreeRules, HelpEndsTheLineWhereItStands) {
  // Arguments are handled from left to right. Here --help is met first and ends the parse, so
  // --bogus is not reported; in the next line --bogus comes first and is refused before --help is
  // reached.
  EXPECT_EQ(exited({"service", "start", "--help", "--bogus"}).status, 0);
  EXPECT_EQ(exited({"service", "start", "--bogus", "--help"}).status, 2);
  // The value of an option is not a switch.
  auto start = testing::service_command<service_commands::Start>({"service", "start", "--advertise-host=--help"});
  EXPECT_EQ(start.launch.advertise_host, "--help");
}

TEST(TreeRules, TheHelpCommandShowsTheNamedCommandsHelp) {
  struct Case {
    Args args;
    const char* usage;
  };
  // The words after help are followed down the tree from the level where help stands. So help
  // service restart starts at the root, and service help start begins at service. With no words,
  // help describes its own level.
  const Case cases[] = {
      {{"help", "service"}, "Usage: kelmora service [OPTIONS] <COMMAND>\n"},
      {{"help", "service", "restart"}, "Usage: kelmora service restart [OPTIONS]\n"},
      {{"service", "help", "start"}, "Usage: kelmora service start [OPTIONS]\n"},
      {{"service", "help"}, "Usage: kelmora service [OPTIONS] <COMMAND>\n"},
  };
  for (const auto& c : cases) {
    auto exit = exited(c.args);
    EXPECT_EQ(exit.status, 0) << testing::joined(c.args);
    // These pages open directly with the usage line, whereas the root page puts its one-line
    // description first.
    EXPECT_THAT(exit.out, StartsWith(c.usage)) << testing::joined(c.args);
  }
  // The help command's own page names its value.
  for (const Args& args : {Args{"help", "help"}, Args{"service", "help", "help"}}) {
    auto exit = exited(args);
    EXPECT_EQ(exit.status, 0) << testing::joined(args);
    // Three arguments mean the help command below service, giving the usage kelmora service help
    // [COMMAND]...; two give kelmora help [COMMAND]... instead. The last matcher rejects a page
    // that prints empty brackets where the value name belongs.
    EXPECT_THAT(exit.out, AllOf(HasSubstr("Usage: kelmora " + std::string(args.size() == 3 ? "service " : "") +
                                          "help [COMMAND]...\n"),
                                HasSubstr("\nArguments:\n  [COMMAND]...\n"), Not(HasSubstr("[]"))))
        << testing::joined(args);
  }
  // A wrong word after help is a refusal on standard error with status 2, not a help page, and the
  // message names the word that could not be found.
  auto unknown = exited({"help", "service", "bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.err, StartsWith("error: unrecognized subcommand 'bogus'"));
}

// The start-up road: a first argument that is no command word goes to the flag parser first,
// and what it gives up on reaches the tree, which refuses it.
TEST(StartUpRoad, LinesTheFlagParserGivesUpOnAreRefusedByTheTree) {
  for (const Args& args : {Args{"My", "iPhone"}, Args{"-p", "70000"}, Args{"--port"}, Args{"--local-stream-fps", "14"},
                           Args{"--video-codec", "Software"}, Args{"--"}, Args{"--device", "X"}}) {
    // The two assertions establish that the line really takes this road: it does not begin with a
    // command word, and the flag parser returns nullopt. If either fails the test stops, since the
    // tree's answer would then prove nothing. The --device line shows why both parsers matter: the
    // flag parser does not know the option, while the tree does but still wants a subcommand.
    ASSERT_FALSE(cli::is_command_word(args.front()));
    ASSERT_EQ(parse_default_invocation(args), std::nullopt) << testing::joined(args);
    EXPECT_EQ(exited(args).status, 2) << testing::joined(args);
  }
}

}  // namespace
}  // namespace kelmora::cli
