/*
 * Tests the parser for lines without a subcommand, where flags and at most one simulator name
 * describe the default service launch. parse_default_invocation() returns either a full set of
 * options or nullopt, which leaves the line to the command tree. Accepted lines are compared as
 * whole option values, so a side effect on another compared field shows up as well.
 */
#include "cli/default_invocation.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kelmora::cli {
namespace {

using Args = std::vector<std::string>;
using Options = DefaultServiceLaunchOptions;

TEST(DefaultInvocation, NoArgumentsGiveTheDefaults) {
  auto options = parse_default_invocation({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->port, 4310);
  // The flag tells a default port from a requested one. Passing --port 4310 gives the same number
  // but sets port_given.
  EXPECT_FALSE(options->port_given);
  EXPECT_EQ(options->bind, net::IpAddress::loopback_v4());
  EXPECT_EQ(options->video_codec, VideoCodecMode::Auto);
  EXPECT_EQ(options->android_gpu, AndroidGpuMode::Host);
  EXPECT_EQ(*options, Options{});
}

TEST(DefaultInvocation, AcceptedLines) {
  struct Case {
    Args args;
    std::function<void(Options&)> expect;  // applied to the defaults
  };
  // Value handling differs by option. At the end of the line --advertise-host and --client-root
  // may lack a value and leave the default, while --client-root= sets an empty path. A following
  // argument is taken even if it looks like a flag, so --advertise-host --open sets the host and
  // leaves open false. The frame rates 15 and 240 are the accepted limits. A mistyped command such
  // as lsit counts as a simulator name.
  const Case cases[] = {
      {{"-p", "+80"}, [](Options& o) { o.port = 80, o.port_given = true; }},
      {{"--port=+80"}, [](Options& o) { o.port = 80, o.port_given = true; }},
      {{"--port", "4310"}, [](Options& o) { o.port_given = true; }},
      {{"--port", "1", "--port", "2"}, [](Options& o) { o.port = 2, o.port_given = true; }},
      {{"--bind", "::1"}, [](Options& o) { o.bind = *net::IpAddress::parse("::1"); }},
      {{"--bind=0.0.0.0"}, [](Options& o) { o.bind = net::IpAddress(); }},
      {{"--advertise-host", "--open"}, [](Options& o) { o.advertise_host = "--open"; }},
      {{"--advertise-host"}, [](Options&) {}},
      {{"--client-root"}, [](Options&) {}},
      {{"--client-root="}, [](Options& o) { o.client_root = ""; }},
      {{"--client-root", "-"}, [](Options& o) { o.client_root = "-"; }},
      {{"--video-codec", "h264-software"}, [](Options& o) { o.video_codec = VideoCodecMode::Software; }},
      {{"--video-codec=hardware"}, [](Options& o) { o.video_codec = VideoCodecMode::Hardware; }},
      {{"--android-gpu", "SwiftShader-Indirect"},
       [](Options& o) { o.android_gpu = AndroidGpuMode::SwiftshaderIndirect; }},
      {{"--stream-quality", "smooth", "--low-latency"},
       [](Options& o) { o.stream_quality = StreamQualityProfile::Smooth, o.low_latency = true; }},
      {{"--local-stream-fps", "15"}, [](Options& o) { o.local_stream_fps = 15; }},
      {{"--local-stream-fps=240"}, [](Options& o) { o.local_stream_fps = 240; }},
      {{"--open", "-a"}, [](Options& o) { o.open = true, o.autostart = true; }},
      {{"--autostart"}, [](Options& o) { o.autostart = true; }},
      {{"iPhone 17 Pro", "--open"}, [](Options& o) { o.simulator = "iPhone 17 Pro", o.open = true; }},
      {{""}, [](Options& o) { o.simulator = ""; }},
      // The default road of a named service: it reports that service and never starts one.
      {{"--server-url", "http://127.0.0.1:9"}, [](Options& o) { o.server_url = "http://127.0.0.1:9"; }},
      {{"lsit", "--server-url= "}, [](Options& o) { o.simulator = "lsit", o.server_url = " "; }},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each case keep one case's changes out of the next.
    Options expected;
    c.expect(expected);
    auto options = parse_default_invocation(c.args);
    ASSERT_TRUE(options) << c.args.front();
    EXPECT_EQ(*options, expected) << c.args.front();
  }
}

TEST(DefaultInvocation, GivesUpOnAnythingElse) {
  // One bad argument rejects the whole line, even after a valid simulator name, so no partial
  // options come back. The short port option needs a separate value here: -p5 and -p=5 are given
  // up on, although the tree reads such joined forms. The numbers 65536, 14 and 241 lie just
  // outside their ranges. Codec names are matched by case, unlike the accepted
  // SwiftShader-Indirect above.
  const Args cases[] = {
      {"-p", "-1"},          {"-p", "65536"},        {"--port"},
      {"-p"},                {"-p=5"},               {"-p5"},
      {"-a=1"},              {"--open=1"},           {"--low-latency=yes"},
      {"--server-url"},      {"--device", "x"},      {"--help"},
      {"-h"},                {"--version"},          {"--"},
      {"-"},                 {"--bind", "localhost"}, {"--bind"},
      {"--video-codec", "Software"}, {"--android-gpu", "vulkan"}, {"--stream-quality", "Smooth"},
      {"--local-stream-fps", "14"},  {"--local-stream-fps", "241"}, {"--local-stream-fps"},
      {"My", "iPhone"},      {"--bogus"},            {"iPhone", "--port", "x"},
      // A command word after the options is that command.
      {"--server-url", "http://127.0.0.1:9", "list"}, {"--open", "tap"},
  };
  for (const auto& args : cases) EXPECT_EQ(parse_default_invocation(args), std::nullopt) << args.front();
}

}  // namespace
}  // namespace kelmora::cli
