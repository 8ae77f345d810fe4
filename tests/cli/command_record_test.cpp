// Every top-level command parsed into its record: defaults, every option, aliases, hidden
// names, value counts, conflicts and the refusals of each command's own checks.
#include <cmath>
#include <limits>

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
using testing::command_record;
using testing::exited;
using testing::joined;
using testing::nested_record;
using testing::parsed;
using accessibility::AccessibilitySource;
namespace c = commands;

// A command line and the record it must turn into. The whole Command is compared, so a member left
// out of `expected` still asserts something: that parsing leaves it at the record's initial value.
struct RecordCase {
  Args args;
  Command expected;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it. The joined
// words are printed because a difference between two records does not say which command line
// produced them.
void expect_records(const std::vector<RecordCase>& cases) {
  for (const auto& rc : cases) EXPECT_EQ(parsed(rc.args).command, rc.expected) << joined(rc.args);
}

// A command line that must be turned down, with the start of the message it must give.
struct RefusalCase {
  Args args;
  std::string error;  //!< how the message begins, after "error: "
};

// Holds each refusal to the same contract: exit status 2, nothing on standard output, and on
// standard error the message followed, after a blank line, by a usage text. Rows that parse
// successfully belong in expect_records.
void expect_refusals(const std::vector<RefusalCase>& cases) {
  for (const auto& rc : cases) {
    auto exit = exited(rc.args);
    EXPECT_EQ(exit.status, 2) << joined(rc.args);
    EXPECT_EQ(exit.out, "") << joined(rc.args);
    // The message is matched from its beginning only, so a row may stop early, as `the argument
    // '--low-latency'` does. To pin the end of the line as well, a row ends its text with a
    // newline, as the rows that list possible values do.
    EXPECT_THAT(exit.err, AllOf(StartsWith("error: " + rc.error), HasSubstr("\n\nUsage: kelmora ")))
        << joined(rc.args);
  }
}

net::IpAddress ip(const char* text) { return *net::IpAddress::parse(text); }

// Fully defaulted records, the base of the cases below.
c::Pair pair_defaults() { return {.bind = net::IpAddress(), .video_codec = VideoCodecMode::Auto, .android_gpu = AndroidGpuMode::Host}; }
// Unlike pair_defaults, this sets a port and binds the IPv4 loopback address. The stream quality
// is not named, so a bare `orvane expose` must leave it at its initial value.
orvane_commands::Expose expose_defaults() {
  return {.orvane_url = "https://orvane.kelmora.app", .port = 4310, .bind = net::IpAddress::loopback_v4(),
          .video_codec = VideoCodecMode::Software};
}
// Here the stream quality has a default of its own, Smooth, where expose_defaults has none. The
// config, host and work root members stay at their initial values until an option sets them.
provider_commands::Run provider_run_defaults() {
  return {.max_capacity = 1, .simulator_template = "iPhone 17 Pro", .port = 4310,
          .video_codec = VideoCodecMode::Software, .stream_quality = StreamQualityProfile::Smooth};
}
// The timeout and depth of the expectation are filled in even when no `--expect-...` option is
// given, so a bare `tap` already carries 5000 and 8. The value is returned by copy, so a test can
// change single members without touching other cases.
c::Tap tap_defaults() {
  return {.expect_timeout_ms = 5000, .expect_max_depth = 8, .wait_timeout_ms = 0, .poll_interval_ms = 100,
          .duration_ms = 60};
}
// `wait-for` and `assert` yield different record types with members of the same names, so one
// template builds the base of both. The members are assigned by name, which lets any
// default-constructible type with these members be used.
template <class Query = c::WaitFor>
Query query_defaults() {
  Query query;
  query.source = AccessibilitySource::NativeAx;
  query.timeout_ms = 5000;
  query.poll_interval_ms = 100;
  return query;
}
// Spares the `wait-for` cases the template argument; `assert` cases call query_defaults with its
// own type.
c::WaitFor wait_for_defaults() { return query_defaults<c::WaitFor>(); }

//! Every option of `wait-for` and `assert` given.
template <class Query>
Query query_all() {
  // The numbers differ from one another (index 0, timeout 1, poll interval 2, depth 3), so two
  // options written to each other's member would show up as a mismatch.
  Query query;
  query.udid = "ABC";
  // Filled by position: id, label, value, element type, index. The four texts come from `--id i
  // --label l --value v --type Button`; a change in the member order of the selector has to be
  // followed here.
  query.selector = {"i", "l", "v", "Button", 0};
  // The `wait-for` row reaches this source through the word `in-app-inspector` and the `assert`
  // row through `uikit`, so the shared record also proves that both words mean the same.
  query.source = AccessibilitySource::Uikit;
  query.max_depth = 3;
  query.include_hidden = true;
  query.timeout_ms = 1;
  query.poll_interval_ms = 2;
  return query;
}
// Serves both `describe` and its other name `snapshot`, which must give the same record.
c::DescribeUi describe_defaults() { return {.format = DescribeFormat::Json, .source = AccessibilitySource::NativeAx}; }

// Commands are parsed bare, or with just their required options, and then with their options set.
// The bare rows pin the defaults; the full rows pin which member each option writes.
TEST(RemoteAccessCommands, ParseWithTheirDefaultsAndOptions) {
  c::Pair pair_all = pair_defaults();
  pair_all.port = 4400;
  pair_all.bind = ip("10.0.0.1");
  pair_all.advertise_host = "mac.local";
  pair_all.client_root = "/srv";
  pair_all.video_codec = VideoCodecMode::Hardware;
  pair_all.android_gpu = AndroidGpuMode::Lavapipe;
  // `pair` takes `--low-latency` together with `--stream-quality`. For `orvane expose` the same
  // two options exclude each other, which is why expose_all below sets the quality and leaves low
  // latency alone.
  pair_all.low_latency = true;
  pair_all.stream_quality = StreamQualityProfile::Tiny;
  pair_all.local_stream_fps = 5;
  pair_all.json = true;

  orvane_commands::Expose expose_all = expose_defaults();
  expose_all.simulator = "iPhone 16";
  expose_all.orvane_url = "https://o.example";
  // Written as `--port=1` in the case below, while the other options give their value as a
  // separate word; both spellings have to work within one command line.
  expose_all.port = 1;
  expose_all.bind = ip("::1");
  expose_all.video_codec = VideoCodecMode::Auto;
  expose_all.stream_quality = StreamQualityProfile::Low;

  // Every member is named and set to something other than its value in provider_run_defaults, so
  // an option that was parsed but not copied into the record would be noticed.
  provider_commands::Run run_all{.config = "/c.json", .orvane_url = "u", .host_id = "h", .host_token = "t",
                                 .work_root = "/w", .max_capacity = 3, .simulator_template = "iPad",
                                 .port = 9, .video_codec = VideoCodecMode::Hardware,
                                 .stream_quality = StreamQualityProfile::Fast};

  // The two full `provider connect` rows give their options in different orders, and the second
  // lists token, host and URL backwards. The expected record still reads u, h, t, which shows that
  // values are placed by option name and not by position. `simctl-service restart` must yield the
  // core-simulator record, as the record does not keep which name was typed.
  expect_records({
      {{"kill"}, c::Kill{}},
      {{"killall"}, c::Killall{}},
      {{"pair"}, pair_defaults()},
      {{"pair", "--port", "4400", "--bind", "10.0.0.1", "--advertise-host", "mac.local", "--client-root", "/srv",
        "--video-codec", "hardware", "--android-gpu", "lavapipe", "--low-latency", "--stream-quality", "tiny",
        "--local-stream-fps", "5", "--json"},
       pair_all},
      {{"orvane", "expose"}, c::Orvane{expose_defaults()}},
      {{"orvane", "expose", "iPhone 16", "--orvane-url", "https://o.example", "--port=1", "--bind", "::1",
        "--video-codec", "auto", "--stream-quality", "low"},
       c::Orvane{expose_all}},
      {{"provider", "connect", "--orvane-url", "u", "--host-id", "h", "--host-token", "t"},
       c::Provider{provider_commands::Connect{.orvane_url = "u", .host_id = "h", .host_token = "t"}}},
      {{"provider", "connect", "--host-token=t", "--host-id=h", "--orvane-url=u", "--config", "/c", "--work-root", "/w"},
       c::Provider{provider_commands::Connect{"u", "h", "t", "/c", "/w"}}},
      {{"provider", "run"}, c::Provider{provider_run_defaults()}},
      {{"provider", "run", "--config", "/c.json", "--orvane-url", "u", "--host-id", "h", "--host-token", "t",
        "--work-root", "/w", "--max-capacity", "3", "--simulator-template", "iPad", "--port", "9", "--video-codec",
        "hardware", "--stream-quality", "fast"},
       c::Provider{run_all}},
      {{"provider", "status"}, c::Provider{provider_commands::Status{}}},
      {{"provider", "status", "--config", "/c"}, c::Provider{provider_commands::Status{"/c"}}},
      {{"core-simulator", "start"}, c::CoreSimulator{core_simulator_commands::Start{}}},
      {{"core-simulator", "shutdown"}, c::CoreSimulator{core_simulator_commands::Shutdown{}}},
      {{"simctl-service", "restart"}, c::CoreSimulator{core_simulator_commands::Restart{}}},
      {{"link"}, c::Link{.base = "https://kelmora.app"}},
      {{"link", "My Phone", "--base", "https://x.example", "--json"}, c::Link{"My Phone", "https://x.example", true}},
  });
}

TEST(RemoteAccessCommands, RefuseWhatTheirDefinitionsDoNotTake) {
  // Ports end at 65535, so 65536 is the first value refused. `--bind` takes addresses, not names
  // such as `localhost`. For `--max-capacity -1` the message speaks of a missing value, because a
  // separate word that begins with a dash is not taken as the option's value. A required option is
  // reported with its value name, one row for each missing option.
  expect_refusals({
      {{"kill", "now"}, "unexpected argument 'now' found"},
      {{"killall", "--json"}, "unexpected argument '--json' found"},
      {{"pair", "--bind", "localhost"}, "invalid value 'localhost' for '--bind <BIND>'"},
      {{"pair", "--port", "65536"}, "invalid value '65536' for '--port <PORT>'"},
      {{"orvane", "expose", "--low-latency", "--stream-quality", "fast"},
       "the argument '--low-latency' cannot be used with '--stream-quality <STREAM_QUALITY>'"},
      {{"orvane", "expose", "a", "b"}, "unexpected argument 'b' found"},
      {{"provider", "connect", "--host-id", "h", "--host-token", "t"},
       "the following required argument was not provided: --orvane-url <ORVANE_URL>"},
      {{"provider", "connect", "--orvane-url", "u", "--host-token", "t"},
       "the following required argument was not provided: --host-id <HOST_ID>"},
      {{"provider", "run", "--max-capacity", "-1"}, "a value is required for '--max-capacity <MAX_CAPACITY>'"},
      {{"provider", "status", "--config="}, "invalid value '' for '--config <CONFIG>'"},
      {{"provider", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"core-simulator", "start", "now"}, "unexpected argument 'now' found"},
      {{"link", "a", "b"}, "unexpected argument 'b' found"},
  });
  // The companion's conflict holds whichever comes first.
  expect_refusals({{{"orvane", "expose", "--stream-quality=fast", "--low-latency"}, "the argument '--low-latency'"}});
}

// The words of `maestro test` are kept as one list of up to two values, without deciding at this
// stage which is the device and which the flow. `batch` collects a repeated `--step` in the order
// given, unlike the options of TreeShims below, where the last value wins.
TEST(FlowCommands, MaestroTakesAnOptionalDeviceAndBatchRepeatsItsSteps) {
  // `--step x UDID` shows that a step consumes exactly one word, leaving the next one for the
  // device. `--step=-y` shows how a step that begins with a dash is passed: joined by the equals
  // sign.
  expect_records({
      // No value parses: the flow command itself says that it needs one.
      {{"maestro", "test"}, c::Maestro{maestro_commands::Test{}}},
      {{"maestro", "test", "flow.yaml"}, c::Maestro{maestro_commands::Test{.args = {"flow.yaml"}}}},
      {{"maestro", "test", "UDID", "flow.yaml", "--artifacts-dir", "/a", "--continue-on-error"},
       c::Maestro{maestro_commands::Test{{"UDID", "flow.yaml"}, "/a", true}}},
      {{"batch"}, c::Batch{}},
      {{"batch", "--step", "tap 1 2", "--step", "home"}, c::Batch{.steps = {"tap 1 2", "home"}}},
      // A step takes one value: the next word is the device.
      {{"batch", "--step", "x", "UDID", "--step=-y", "--file", "/s.txt", "--stdin", "--continue-on-error"},
       c::Batch{"UDID", {"x", "-y"}, "/s.txt", true, true}},
  });
  // `--step -x` is the counterpart of the accepted `--step=-y`: as a separate word, `-x` looks
  // like an option, so the step is left without a value. An empty file path is refused while
  // parsing and never reaches the record.
  expect_refusals({
      {{"maestro", "test", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"batch", "--step"}, "a value is required for '--step <STEPS>'"},
      {{"batch", "--step", "-x"}, "a value is required for '--step <STEPS>'"},
      {{"batch", "--file", ""}, "invalid value '' for '--file <FILE>'"},
  });
}

TEST(SimulatorCommands, ParseTheirDevicesAndValues) {
  // After `--` a word that begins with a dash is an ordinary value, so `erase -- -ABC` names the
  // device `-ABC`. An empty positional, as in `uninstall "" com.example.app`, is kept in the list
  // as it stands, although an empty path given to an option such as `--file` is refused.
  expect_records({
      {{"list"}, c::List{ListFormat::CompactJson}},
      {{"list", "--format", "json"}, c::List{ListFormat::Json}},
      {{"use", "ABC"}, c::Use{"ABC"}},
      {{"boot"}, c::Boot{}},
      {{"boot", "ABC"}, c::Boot{{"ABC"}}},
      {{"shutdown", "ABC"}, c::Shutdown{{"ABC"}}},
      {{"toggle-appearance"}, c::ToggleAppearance{}},
      {{"erase", "--", "-ABC"}, c::Erase{{"-ABC"}}},
      {{"processes", "ABC"}, c::Processes{{"ABC"}}},
      {{"chrome-profile", "ABC"}, c::ChromeProfile{{"ABC"}}},
      // Zero values parse: the command itself then says what it needs.
      {{"open-url"}, c::OpenUrl{}},
      {{"open-url", "https://example.com"}, c::OpenUrl{{"https://example.com"}}},
      {{"open-url", "ABC", "https://example.com"}, c::OpenUrl{{"ABC", "https://example.com"}}},
      {{"launch", "com.example.app"}, c::Launch{{"com.example.app"}}},
      {{"install", "ABC", "/tmp/App.app"}, c::Install{{"ABC", "/tmp/App.app"}}},
      {{"uninstall", "", "com.example.app"}, c::Uninstall{{"", "com.example.app"}}},
  });
  // `use` requires its device, whereas a bare `boot` parses. The word `agent` is a valid format
  // for `describe` but not for `list`, so the two commands must not share one table of words.
  // `JSON` is refused because the words are matched with regard to case.
  expect_refusals({
      {{"use"}, "the following required argument was not provided: <UDID>"},
      {{"use", "a", "b"}, "unexpected argument 'b' found"},
      {{"boot", "a", "b"}, "unexpected argument 'b' found"},
      {{"open-url", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"launch", "-x"}, "unexpected argument '-x' found"},
      {{"list", "--format", "yaml"}, "invalid value 'yaml' for '--format <FORMAT>': possible values: compact-json, json\n"},
      {{"list", "--format", "agent"}, "invalid value 'agent' for '--format <FORMAT>': possible values: compact-json, json\n"},
      {{"list", "--format", "JSON"}, "invalid value 'JSON'"},
  });
}

TEST(PasteboardAndCamera, ReadTheirNestedRecords) {
  using camera_commands::Start;
  using camera_commands::Switch;
  // `pasteboard set` parses with no text, with `--stdin`, and even with `--stdin` and `--file`
  // together; nothing at this stage chooses between the sources. The mirror of `camera start`
  // stays plain text in the record, with `auto` filled in when the option is absent.
  expect_records({
      {{"pasteboard", "get"}, c::Pasteboard{pasteboard_commands::Get{}}},
      {{"pasteboard", "get", "ABC"}, c::Pasteboard{pasteboard_commands::Get{"ABC"}}},
      {{"pasteboard", "set"}, c::Pasteboard{pasteboard_commands::Set{}}},
      {{"pasteboard", "set", "ABC", "hello world"}, c::Pasteboard{pasteboard_commands::Set{.args = {"ABC", "hello world"}}}},
      {{"pasteboard", "set", "--stdin", "--file", "/t.txt"}, c::Pasteboard{pasteboard_commands::Set{{}, true, "/t.txt"}}},
      {{"camera", "sources"}, c::Camera{camera_commands::Sources{}}},
      {{"camera", "start"}, c::Camera{Start{.mirror = "auto"}}},
      {{"camera", "start", "com.example.app", "--file", "/v.mp4", "--mirror", "on"},
       c::Camera{Start{.args = {"com.example.app"}, .file = "/v.mp4", .mirror = "on"}}},
  });
}

// The option may be absent, given bare, or given with a value, and the record must keep the three
// apart: nullopt, an option without text, and an option with text. Folding any two together would
// lose what the user typed.
TEST(PasteboardAndCamera, TheWebcamOptionHasThreeStates) {
  using camera_commands::Start;
  using camera_commands::Switch;
  struct Case {
    Args args;
    // nullopt means that `--webcam` did not appear at all; an empty OptionalValueOption means that
    // it appeared without a value.
    ThreeStateText webcam;
    std::vector<std::string> positional;
  };
  // A plain word after `--webcam` becomes its value, as `front` does, so a device placed behind it
  // needs `--webcam=` or the `--` separator in between. A following option is not taken, so
  // `--webcam --mirror off` stays bare. `--webcam=` gives an empty text, which differs from no
  // text. The value starts after the first equals sign, so `--webcam==x` gives `=x`.
  const Case cases[] = {
      {{"camera", "start", "ABC"}, std::nullopt, {"ABC"}},
      {{"camera", "start", "ABC", "--webcam"}, OptionalValueOption{}, {"ABC"}},
      {{"camera", "start", "ABC", "--webcam", "--mirror", "off"}, OptionalValueOption{}, {"ABC"}},
      {{"camera", "start", "ABC", "--webcam", "front"}, OptionalValueOption{"front"}, {"ABC"}},
      {{"camera", "start", "--webcam=", "ABC"}, OptionalValueOption{""}, {"ABC"}},
      {{"camera", "start", "--webcam==x", "ABC"}, OptionalValueOption{"=x"}, {"ABC"}},
      {{"camera", "start", "--webcam=-1", "ABC"}, OptionalValueOption{"-1"}, {"ABC"}},
      // A bare option before the separator: what follows is positional.
      {{"camera", "start", "--webcam", "--", "-ABC"}, OptionalValueOption{}, {"-ABC"}},
  };
  for (const auto& rc : cases) {
    // Two variants are opened in turn: command_record picks the camera record, and std::get picks
    // the nested one, throwing if a row parsed into something other than Start.
    auto start = std::get<Start>(command_record<c::Camera>(rc.args).command);
    EXPECT_EQ(start.webcam, rc.webcam) << joined(rc.args);
    EXPECT_EQ(start.args, rc.positional) << joined(rc.args);
    // The expected mirror is worked out from the row itself: `off` if the fifth word is
    // `--mirror`, otherwise `auto`. That fits `camera start ABC --webcam --mirror off`, where the
    // word has index 4. The size test comes first because some rows have just four words. A new
    // row with a mirror must keep that position and the value `off`, or this line has to change.
    EXPECT_EQ(start.mirror, rc.args.size() > 4 && rc.args[4] == "--mirror" ? "off" : "auto") << joined(rc.args);
  }
  // With `--placeholder` right behind it, `--webcam` must stay bare instead of swallowing the flag
  // as its value. Parsing does not make the two sources exclude each other.
  auto camera_switch = std::get<Switch>(
      command_record<c::Camera>({"camera", "switch", "ABC", "--webcam", "--placeholder"}).command);
  EXPECT_EQ(camera_switch, (Switch{.udid = "ABC", .webcam = OptionalValueOption{}, .placeholder = true}));
  // A bare `switch` must equal a default-constructed record, so unlike `start` it is not given the
  // text `auto` for its mirror.
  EXPECT_EQ(std::get<Switch>(command_record<c::Camera>({"camera", "switch"}).command), Switch{});
  EXPECT_EQ(std::get<Switch>(command_record<c::Camera>({"camera", "switch", "--mirror", "on"}).command).mirror, "on");
  // The nested command is itself a variant, so the expected record is wrapped in CameraCommand to
  // compare both the chosen alternative and its contents.
  EXPECT_EQ(command_record<c::Camera>({"camera", "status", "ABC"}).command, CameraCommand{camera_commands::Status{"ABC"}});
  EXPECT_EQ(command_record<c::Camera>({"camera", "stop"}).command, CameraCommand{camera_commands::Stop{}});

  // A flag such as `--placeholder` takes no value, and even `=yes` is refused instead of being
  // read as true. `camera sources` accepts no device, while `start` stops at two words.
  expect_refusals({
      {{"camera", "start", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"camera", "sources", "ABC"}, "unexpected argument 'ABC' found"},
      {{"camera", "switch", "--placeholder=yes"}, "unexpected value 'yes' for '--placeholder'"},
      {{"pasteboard", "set", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"pasteboard", "set", "--file="}, "invalid value '' for '--file <FILE>'"},
  });
}

// Options that look alike differ in type and range from command to command: `--seconds` alone is a
// signed decimal for `logs`, an unsigned integer for `sample` and a positive decimal for `record`.
// Changing one reader must not drag the others along.
TEST(DiagnosticCommands, NumbersFollowTheirOwnKinds) {
  // The rows sit on the edges of the ranges. `--pid` is a signed 32-bit number, from -2147483648
  // to 2147483647, and `sample --seconds` reaches the largest unsigned 64-bit value. A leading
  // plus is accepted in `+7`, and `record` ignores blanks around ` 2.5 `. For `screenshot`, `-o
  // shot.png`, `-oshot.png` and `--output shot.png` are equal, and both bezel names set the same
  // member.
  expect_records({
      {{"logs"}, c::Logs{.seconds = 30, .limit = 200}},
      {{"logs", "ABC", "--seconds", "0", "--limit", "+7"}, c::Logs{"ABC", 0, 7}},
      {{"logs", "--seconds=-2.5"}, c::Logs{.seconds = -2.5, .limit = 200}},
      {{"stats"}, c::Stats{.interval = 1.5}},
      {{"stats", "ABC", "--pid=-5", "--watch", "--interval", "0.25"}, c::Stats{"ABC", -5, true, 0.25}},
      {{"stats", "--pid", "2147483647"}, c::Stats{.pid = 2147483647, .interval = 1.5}},
      {{"sample"}, c::Sample{.seconds = 3}},
      {{"sample", "--pid=-2147483648", "--seconds", "18446744073709551615"},
       c::Sample{.pid = std::numeric_limits<std::int32_t>::min(), .seconds = std::numeric_limits<std::uint64_t>::max()}},
      {{"screenshot"}, c::Screenshot{}},
      {{"screenshot", "--bezel", "-o", "shot.png"}, c::Screenshot{.output = "shot.png", .with_bezel = true}},
      {{"screenshot", "--with-bezel", "--output", "shot.png"}, c::Screenshot{.output = "shot.png", .with_bezel = true}},
      {{"screenshot", "ABC", "-oshot.png", "--stdout"}, c::Screenshot{"ABC", "shot.png", true, false}},
      {{"record"}, c::Record{.seconds = 5}},
      {{"record", "ABC", "-o", "a.mp4", "--stdout", "--seconds", " 2.5 "}, c::Record{"ABC", "a.mp4", true, 2.5}},
  });
  // The same pid -5 that parses as `--pid=-5` is refused as a separate word, for want of a value.
  // 2147483648 is one past the signed 32-bit limit, and `5.0` is no integer even though its
  // fraction is zero. `record` has two messages, one for text that is not a number and one for a
  // number that is zero or negative. `stats --interval` turns down `inf` and `nan`, while `logs
  // --seconds` accepts `inf`.
  expect_refusals({
      {{"stats", "--pid", "-5"}, "a value is required for '--pid <PID>'"},
      {{"stats", "--pid=2147483648"}, "invalid value '2147483648' for '--pid <PID>'"},
      {{"stats", "--pid=5.0"}, "invalid value '5.0' for '--pid <PID>'"},
      {{"stats", "--interval", "inf"}, "invalid value 'inf' for '--interval <INTERVAL>'"},
      {{"stats", "--interval", "nan"}, "invalid value 'nan' for '--interval <INTERVAL>'"},
      {{"sample", "--seconds", "1.5"}, "invalid value '1.5' for '--seconds <SECONDS>'"},
      {{"sample", "--seconds=-1"}, "invalid value '-1' for '--seconds <SECONDS>'"},
      {{"logs", "--limit", "0x10"}, "invalid value '0x10' for '--limit <LIMIT>'"},
      {{"logs", "--seconds", "abc"}, "invalid value 'abc' for '--seconds <SECONDS>'"},
      {{"record", "--seconds", "0"},
       "invalid value '0' for '--seconds <SECONDS>': seconds must be finite and greater than zero"},
      {{"record", "--seconds=-1"},
       "invalid value '-1' for '--seconds <SECONDS>': seconds must be finite and greater than zero"},
      {{"record", "--seconds", "soon"}, "invalid value 'soon' for '--seconds <SECONDS>': seconds must be a number"},
      {{"screenshot", "-o", ""}, "invalid value '' for '--output <OUTPUT>'"},
      {{"screenshot", "--bezel=1"}, "unexpected value '1' for '--bezel'"},
  });
  // A plain number takes what the number syntax takes.
  EXPECT_TRUE(std::isinf(command_record<c::Logs>({"logs", "--seconds", "inf"}).seconds));
}

TEST(AccessibilityCommands, ParseSelectorsSourcesAndPoints) {
  c::DescribeUi described = describe_defaults();
  described.udid = "ABC";
  // Both spellings must arrive at this value: `120,340` and `120, 340`, the latter a single
  // argument with a blank after the comma.
  described.point = Point{120, 340};
  described.format = DescribeFormat::Agent;
  // Reached by the short word `tw` in the first full row and by `tesselweaver` in the second.
  described.source = AccessibilitySource::Tesselweaver;
  described.max_depth = 4;
  described.include_hidden = true;
  described.interactive_only = true;
  described.direct = true;

  // The base for checking that `--type` and `--element-type` fill the same member of the selector;
  // nothing else differs from the defaults.
  c::WaitFor typed = wait_for_defaults();
  typed.selector.element_type = "Button";

  // The full rows come in pairs that spell the same request differently: long or short option
  // names, separate or joined values, `describe` or `snapshot`. Since both rows of a pair expect
  // the same record, a spelling that loses a value fails on its own.
  expect_records({
      {{"describe"}, describe_defaults()},
      {{"snapshot"}, describe_defaults()},
      {{"describe", "ABC", "--point", "120,340", "--format", "agent", "--source", "tw", "--max-depth", "4",
        "--include-hidden", "-i", "--direct"},
       described},
      {{"snapshot", "ABC", "--point=120, 340", "--format=agent", "--source=tesselweaver", "--max-depth=4",
        "--include-hidden", "--interactive-only", "--direct"},
       described},
      {{"wait-for"}, wait_for_defaults()},
      {{"wait"}, wait_for_defaults()},
      {{"assert"}, query_defaults<c::Assert>()},
      {{"wait", "--type", "Button"}, typed},
      {{"wait-for", "--element-type", "Button"}, typed},
      {{"wait-for", "ABC", "--id", "i", "--label", "l", "--value", "v", "--type", "Button", "--index", "0",
        "--source", "in-app-inspector", "--max-depth", "3", "--include-hidden", "--timeout-ms", "1",
        "--poll-interval-ms", "2"},
       query_all<c::WaitFor>()},
      {{"assert", "ABC", "--id=i", "--label=l", "--value=v", "--element-type=Button", "--index=0", "--source=uikit",
        "--max-depth=3", "--include-hidden", "--timeout-ms=1", "--poll-interval-ms=2"},
       query_all<c::Assert>()},
  });
  struct SourceCase {
    const char* word;
    AccessibilitySource source;
  };
  // These are mostly alternative words for a source. They are accepted as input but, apart from
  // `auto`, do not appear in the list of possible values that a refusal prints. The word is added
  // to the failure text because the loop has no other label.
  for (auto [word, source] : {SourceCase{"ax", AccessibilitySource::NativeAx},
                              SourceCase{"native-accessibility", AccessibilitySource::NativeAx},
                              SourceCase{"rn", AccessibilitySource::ReactNative},
                              SourceCase{"reactnative", AccessibilitySource::ReactNative},
                              SourceCase{"fl", AccessibilitySource::Flutter},
                              SourceCase{"swift-ui", AccessibilitySource::Swiftui},
                              SourceCase{"android-uiautomator", AccessibilitySource::AndroidUiautomator},
                              SourceCase{"auto", AccessibilitySource::Auto}})
    EXPECT_EQ(command_record<c::DescribeUi>({"describe", "--source", word}).source, source) << word;
  // Negative zero is not below zero, so it passes the rule for non-negative coordinates. The
  // equals sign is needed because the value begins with a dash.
  EXPECT_EQ(command_record<c::DescribeUi>({"describe", "--point=-0,5"}).point, (Point{-0.0, 5}));

  // The list that a refusal prints names one word for each source, without alternatives such as
  // `ax` or `tw`. The newline at the end makes the match fail if anything follows the last word.
  const std::string sources =
      "possible values: auto, tesselweaver, react-native, flutter, swiftui, uikit, native-ax, android-uiautomator\n";
  // The point is checked in steps, each with its own message: a comma must be there, x must be a
  // number, then y, then both must be finite and not negative. `1,2,3` splits at the first comma,
  // so y is `2,3` and is the part reported. `--index -1` lacks a value, whereas `--index=-1` has
  // one that is invalid. `--type` belongs to the queries and is unknown to `describe`.
  expect_refusals({
      {{"describe", "--point", "10"}, "invalid value '10' for '--point <POINT>': point must be in the form x,y"},
      {{"describe", "--point", "a,1"}, "invalid value 'a,1' for '--point <POINT>': point x must be a number"},
      {{"describe", "--point", "1,2,3"}, "invalid value '1,2,3' for '--point <POINT>': point y must be a number"},
      {{"describe", "--point=-1,5"},
       "invalid value '-1,5' for '--point <POINT>': point coordinates must be finite non-negative numbers"},
      {{"describe", "--point", "-1,5"}, "a value is required for '--point <POINT>'"},
      {{"describe", "--format", "JSON"}, "invalid value 'JSON' for '--format <FORMAT>': possible values: json, compact-json, agent\n"},
      {{"describe", "--source", "Auto"}, "invalid value 'Auto' for '--source <SOURCE>': " + sources},
      {{"wait-for", "--source", "dom"}, "invalid value 'dom' for '--source <SOURCE>': " + sources},
      {{"describe", "--interactive=yes"}, "unexpected value 'yes' for '--interactive'"},
      {{"wait-for", "--index", "1.5"}, "invalid value '1.5' for '--index <INDEX>'"},
      {{"assert", "--index", "-1"}, "a value is required for '--index <INDEX>'"},
      {{"assert", "--index=-1"}, "invalid value '-1' for '--index <INDEX>'"},
      {{"describe", "--type", "Button"}, "unexpected argument '--type' found"},
  });
}

TEST(InputCommands, ParseTheirValueListsAndDefaults) {
  // The numbers 1 to 8 are each used once among the timing, depth and index members, so options
  // stored in each other's place cannot cancel out. The matching command line is the longest `tap`
  // row below.
  c::Tap tap_all = tap_defaults();
  tap_all.args = {"ABC", "10", "20"};
  tap_all.id = "i";
  tap_all.label = "l";
  tap_all.value = "v";
  tap_all.element_type = "Button";
  tap_all.expect_id = "ei";
  tap_all.expect_label = "el";
  tap_all.expect_value = "ev";
  tap_all.expect_element_type = "Cell";
  tap_all.expect_index = 2;
  tap_all.expect_timeout_ms = 1;
  tap_all.expect_max_depth = 3;
  tap_all.expect_include_hidden = true;
  tap_all.wait_timeout_ms = 4;
  tap_all.poll_interval_ms = 5;
  tap_all.normalized = true;
  tap_all.duration_ms = 6;
  tap_all.pre_delay_ms = 7;
  tap_all.post_delay_ms = 8;
  // `--expect-type` is another name for `--expect-element-type` and must change nothing but this
  // member.
  c::Tap tap_expect_type = tap_defaults();
  tap_expect_type.expect_element_type = "Cell";

  // A positional list may be missing entirely, but once begun it must have enough values. Negative
  // option values are joined, as in `--delta=-40`, and negative positions follow `--`. `key` takes
  // a duration of 5000000000, which needs more than 32 bits, while `button` ends at 4294967295.
  // `--no-fallback-swipe` is stored inverted: the member is true by default and the flag makes it
  // false.
  expect_records({
      {{"touch", "10", "20"}, c::Touch{.args = {"10", "20"}, .phase = "began", .delay_ms = 100}},
      {{"touch", "ABC", "10", "20", "--phase", "moved", "--normalized", "--down", "--up", "--delay-ms", "0"},
       c::Touch{{"ABC", "10", "20"}, "moved", true, true, true, 0}},
      {{"touch", "--", "-1", "5"}, c::Touch{.args = {"-1", "5"}, .phase = "began", .delay_ms = 100}},
      // A list that is not given at all parses: the command then names the values it needs.
      {{"touch"}, c::Touch{.phase = "began", .delay_ms = 100}},
      {{"swipe"}, c::Swipe{.duration_ms = 350, .steps = 12}},
      {{"key"}, c::Key{}},
      {{"button"}, c::Button{}},
      {{"gesture"}, c::Gesture{}},
      {{"tap"}, tap_defaults()},
      {{"press"}, tap_defaults()},
      {{"tap", "ABC", "10", "20", "--id", "i", "--label", "l", "--value", "v", "--element-type", "Button",
        "--expect-id", "ei", "--expect-label", "el", "--expect-value", "ev", "--expect-element-type", "Cell",
        "--expect-index", "2", "--expect-timeout-ms", "1", "--expect-max-depth", "3", "--expect-include-hidden",
        "--wait-timeout-ms", "4", "--poll-interval-ms", "5", "--normalized", "--duration-ms", "6",
        "--pre-delay-ms", "7", "--post-delay-ms", "8"},
       tap_all},
      {{"tap", "--expect-type", "Cell"}, tap_expect_type},
      {{"back"}, c::Back{.timeout_ms = 5000, .poll_interval_ms = 100, .fallback_swipe = true}},
      {{"back", "ABC", "--no-fallback-swipe", "--timeout-ms", "1", "--poll-interval-ms", "2"}, c::Back{"ABC", 1, 2, false}},
      {{"swipe", "1", "2", "3", "4"},
       c::Swipe{.args = {"1", "2", "3", "4"}, .duration_ms = 350, .steps = 12}},
      {{"swipe", "A", "1", "2", "3", "4", "--normalized", "--duration-ms", "1", "--steps", "2", "--pre-delay-ms", "3",
        "--post-delay-ms", "4"},
       c::Swipe{{"A", "1", "2", "3", "4"}, true, 1, 2, 3, 4}},
      {{"gesture", "scroll-up"}, c::Gesture{.args = {"scroll-up"}}},
      {{"gesture", "A", "scroll-up", "--screen-width", "390", "--screen-height=844.5", "--normalized",
        "--duration-ms", "9", "--delta=-40", "--pre-delay-ms", "1", "--post-delay-ms", "2"},
       c::Gesture{{"A", "scroll-up"}, 390, 844.5, true, 9, -40, 1, 2}},
      {{"pinch"}, c::Pinch{.start_distance = 160, .end_distance = 80, .angle_degrees = 0, .duration_ms = 450, .steps = 12}},
      {{"pinch", "A", "1", "2", "--start-distance", "1", "--end-distance", "2", "--angle-degrees=-3", "--normalized",
        "--duration-ms", "4", "--steps", "5"},
       c::Pinch{{"A", "1", "2"}, 1, 2, -3, true, 4, 5}},
      {{"rotate-gesture"}, c::RotateGesture{.radius = 100, .degrees = 90, .duration_ms = 500, .steps = 12}},
      {{"rotate-gesture", "A", "--radius", "1", "--degrees=-90", "--normalized", "--duration-ms", "2", "--steps", "3"},
       c::RotateGesture{{"A"}, 1, -90, true, 2, 3}},
      {{"key", "home"}, c::Key{.args = {"home"}}},
      {{"key", "A", "enter", "--modifiers", "9", "--duration-ms", "5000000000", "--pre-delay-ms", "1",
        "--post-delay-ms", "2"},
       c::Key{{"A", "enter"}, 9, 5000000000, 1, 2}},
      {{"key-sequence", "--keycodes", "4,5"}, c::KeySequence{.keycodes = "4,5", .delay_ms = 100}},
      {{"key-sequence", "A", "--keys", "4,5", "--delay-ms", "1"}, c::KeySequence{"A", "4,5", 1}},
      {{"key-combo", "--modifiers", "cmd,shift", "--key", "z"}, c::KeyCombo{.modifiers = "cmd,shift", .key = "z"}},
      {{"key-combo", "A", "--key=z", "--modifiers=cmd"}, c::KeyCombo{"A", "cmd", "z"}},
      {{"type"}, c::Type{.delay_ms = 12}},
      {{"type", "A", "hello world", "--delay-ms", "0"}, c::Type{.args = {"A", "hello world"}, .delay_ms = 0}},
      {{"type", "A", "--stdin", "--file", "/t.txt"}, c::Type{{"A"}, true, "/t.txt", 12}},
      {{"type", "--", "-hello"}, c::Type{.args = {"-hello"}, .delay_ms = 12}},
      {{"button", "home"}, c::Button{.args = {"home"}}},
      {{"button", "A", "lock", "--duration-ms", "4294967295"}, c::Button{{"A", "lock"}, 4294967295u}},
      {{"crown"}, c::Crown{.delta = 50}},
      {{"crown", "A", "--delta=-12.5"}, c::Crown{"A", -12.5}},
      {{"dismiss-keyboard", "A"}, c::DismissKeyboard{{"A"}}},
      {{"home"}, c::Home{}},
      {{"app-switcher", "A"}, c::AppSwitcher{{"A"}}},
      {{"rotate-left"}, c::RotateLeft{}},
      {{"rotate-right", "A"}, c::RotateRight{{"A"}}},
  });
  // The lower bounds appear here: `touch` needs two values and `swipe` four, with one more allowed
  // for the device, so the fourth and the sixth word are refused. The message changes between
  // `was` and `were` with the number given. 4294967296 is one past the unsigned 32-bit range of
  // `--steps`. `tap` knows `--element-type` but not the shorter `--type` that `wait-for` accepts.
  expect_refusals({
      {{"touch", "1"}, "2 values required by '[UDID_OR_POINT]...'; only 1 was provided"},
      {{"touch", "1", "2", "3", "4"}, "unexpected argument '4' found"},
      {{"touch", "-1", "5"}, "unexpected argument '-1' found"},
      {{"touch", "1", "2", "--delay-ms", "-1"}, "a value is required for '--delay-ms <DELAY_MS>'"},
      {{"touch", "1", "2", "--delay-ms=-1"}, "invalid value '-1' for '--delay-ms <DELAY_MS>'"},
      {{"tap", "--type", "Button"}, "unexpected argument '--type' found"},
      {{"back", "--no-fallback-swipe=false"}, "unexpected value 'false' for '--no-fallback-swipe'"},
      {{"swipe", "1", "2", "3"}, "4 values required by '[UDID_OR_POINTS]...'; only 3 were provided"},
      {{"swipe", "1", "2", "3", "4", "5", "6"}, "unexpected argument '6' found"},
      {{"gesture", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"gesture", "up", "--delta", "-5"}, "a value is required for '--delta <DELTA>'"},
      {{"pinch", "1", "2", "3", "4"}, "unexpected argument '4' found"},
      {{"rotate-gesture", "--steps", "4294967296"}, "invalid value '4294967296' for '--steps <STEPS>'"},
      {{"key", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"key", "a", "--modifiers", "0x8"}, "invalid value '0x8' for '--modifiers <MODIFIERS>'"},
      {{"key-sequence"}, "the following required argument was not provided: --keycodes <KEYCODES>"},
      {{"key-combo", "--key", "z"}, "the following required argument was not provided: --modifiers <MODIFIERS>"},
      {{"key-combo", "--modifiers", "cmd"}, "the following required argument was not provided: --key <KEY>"},
      {{"type", "-world"}, "unexpected argument '-world' found"},
      {{"type", "a", "b", "c"}, "unexpected argument 'c' found"},
      {{"button", "lock", "--duration-ms", "5000000000"},
       "invalid value '5000000000' for '--duration-ms <DURATION_MS>': 5000000000 is not in the range 0 to 4294967295"},
      {{"crown", "--delta", "x"}, "invalid value 'x' for '--delta <DELTA>'"},
      {{"home", "a", "b"}, "unexpected argument 'b' found"},
  });
}

// The parser library would otherwise read a later command word as a second command.
TEST(TreeShims, WordsAfterACommandAreItsValues) {
  // `home` is a command in its own right, yet here it is the key to press. If it were read as a
  // command, the key would be lost.
  EXPECT_EQ(parsed({"key", "home"}).command, Command{c::Key{.args = {"home"}}});
  EXPECT_EQ(parsed({"type", "list"}).command, (Command{c::Type{.args = {"list"}, .delay_ms = 12}}));
  c::Tap tap = tap_defaults();
  tap.args = {"home"};
  EXPECT_EQ(parsed({"tap", "home"}).command, Command{tap});
  // Three values, all of them words with a meaning at the top level, fill the list to its limit;
  // not even `help` may break out of it.
  tap.args = {"service", "help", "kill"};
  EXPECT_EQ(parsed({"tap", "service", "help", "kill"}).command, Command{tap});
}

TEST(TreeShims, GlobalOptionsReachTheRootFromEveryDepth) {
  c::Tap tap = tap_defaults();
  tap.args = {"10,20"};
  // The option stands behind the command word, before it, and after the positional value. All
  // three must give the same device and leave the positional list with just `10,20`.
  for (const Args& args : {Args{"tap", "--device", "X", "10,20"}, Args{"--device", "X", "tap", "10,20"},
                           Args{"press", "10,20", "--device=X"}}) {
    Cli cli = parsed(args);
    EXPECT_EQ(cli.device, "X") << joined(args);
    EXPECT_EQ(cli.command, Command{tap}) << joined(args);
  }
  // One global option sits between the group and its nested command, the other inside the nested
  // command; both must still end up in the root record.
  Cli nested = parsed({"camera", "--device", "A", "start", "--server-url", "http://h:1", "ABC"});
  EXPECT_EQ(nested.device, "A");
  EXPECT_EQ(nested.server_url, "http://h:1");
  // A command's own --port is the command's, the root's stays absent.
  Cli pair = parsed({"pair", "--port", "9"});
  // The root and `pair` each have a `--port`. Behind the command word it must fill the command's
  // member alone; otherwise one number would set two different ports.
  EXPECT_EQ(pair.port, std::nullopt);
  EXPECT_EQ(std::get<c::Pair>(pair.command).port, 9);
  // Before the command word, `-p` is the root's port. Together with the lines above this shows
  // that position decides which of the two is meant.
  EXPECT_EQ(parsed({"-p", "8", "pair"}).port, 8);
  // Not every root option is global: `--open`, `-a` and `--port` are refused behind a command that
  // does not declare them, while `--device` is accepted there.
  expect_refusals({{{"list", "--open"}, "unexpected argument '--open' found"},
                   {{"tap", "-a"}, "unexpected argument '-a' found"},
                   {{"logs", "--port", "1"}, "unexpected argument '--port' found"}});
}

TEST(TreeShims, RepeatedOptionsKeepTheLastValue) {
  // Each spelling is valid on its own; the second must replace the first rather than be refused as
  // a duplicate.
  EXPECT_EQ(command_record<c::List>({"list", "--format", "json", "--format", "compact-json"}).format,
            ListFormat::CompactJson);
  // Mixes the separate and the joined form, since the last value must win however it is written.
  EXPECT_EQ(command_record<c::Touch>({"touch", "1", "2", "--phase", "a", "--phase=b"}).phase, "b");
}

// A group without a nested command prints its help, but as a refusal: status 2 and on standard
// error, so a script that reads standard output receives nothing. Help asked for with `--help`
// goes to standard output instead, as the next test relies on.
TEST(TreeShims, BareGroupsShowTheirHelpAsARefusal) {
  for (const char* group : {"orvane", "provider", "maestro", "core-simulator", "simctl-service", "pasteboard", "camera"}) {
    auto exit = exited({group});
    EXPECT_EQ(exit.status, 2) << group;
    EXPECT_EQ(exit.out, "");
    EXPECT_THAT(exit.err, AllOf(HasSubstr("\nCommands:\n"), HasSubstr("  help "))) << group;
  }
  // With a global option present the group no longer counts as bare, so the short error appears in
  // place of the help. An unknown nested word gets a message of its own.
  expect_refusals({{{"camera", "--device", "X"}, "a subcommand is required but one was not provided"},
                   {{"pasteboard", "copy"}, "unrecognized subcommand 'copy'"}});
}

TEST(TreeShims, HiddenAliasesAreAcceptedButNeverShown) {
  auto wait = exited({"wait-for", "--help"});
  // Searching for `--type` with both dashes is safe beside `--element-type`, where a single dash
  // precedes `type`. A search for `-type` would match the visible option too.
  EXPECT_THAT(wait.out, AllOf(HasSubstr("--element-type <ELEMENT_TYPE>"), Not(HasSubstr("--type"))));
  auto tap = exited({"tap", "--help"});
  EXPECT_THAT(tap.out, AllOf(HasSubstr("--expect-element-type <EXPECT_ELEMENT_TYPE>"), Not(HasSubstr("expect-type"))));
  auto sequence = exited({"key-sequence", "--help"});
  // `--keycodes` does not contain `--keys`, so the negative match speaks about the alias alone.
  EXPECT_THAT(sequence.out, AllOf(HasSubstr("--keycodes <KEYCODES>"), Not(HasSubstr("--keys"))));
  // Visible aliases are listed.
  EXPECT_THAT(exited({"screenshot", "--help"}).out, HasSubstr("--with-bezel  "));
  // `--with-bezel` is the name shown in front and `--bezel` its listed alias, even though both are
  // accepted alike.
  EXPECT_THAT(exited({"screenshot", "--help"}).out, HasSubstr("[aliases: --bezel]"));
  // The two blanks after `--interactive` mark the end of the name in the help column, so the match
  // would fail if the longer `--interactive-only` were shown there.
  EXPECT_THAT(exited({"describe", "--help"}).out, HasSubstr("-i, --interactive  "));
}

// The words are derived from the parsed record, not from what was typed, so an alias comes back as
// the main name.
TEST(CommandWords, NameTheChosenCommandAndItsNestedOne) {
  // `snapshot` leaves no trace in the record and is therefore reported as `describe`.
  EXPECT_EQ(command_words(parsed({"snapshot"}).command), "describe");
  // The alias of a group is replaced as well, and the nested word follows after one blank.
  EXPECT_EQ(command_words(parsed({"simctl-service", "start"}).command), "core-simulator start");
  EXPECT_EQ(command_words(parsed({"service", "status"}).command), "service status");
  EXPECT_EQ(command_words(parsed({"camera", "switch"}).command), "camera switch");
  EXPECT_EQ(command_words(parsed({"rotate-right"}).command), "rotate-right");
}

}  // namespace
}  // namespace kelmora::cli
