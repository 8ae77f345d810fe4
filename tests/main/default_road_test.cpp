/*
 * Runs command-line arguments through cli::parse_default_invocation and then
 * default_launch_options, and checks the launch options that come out. A table covers stream
 * quality, port and codec; a second test covers values that are handed over as parsed.
 */
#include "main/default_road.hpp"

#include <gtest/gtest.h>

namespace kelmora::main {
namespace {

TEST(DefaultRoadTest, TheParsedFlagsBecomeAnAutoPortStartRequestWithItsProfile) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> profile;
    std::uint16_t port;
    cli::VideoCodecMode codec;
  };
  // The profile is "full" unless told otherwise. --low-latency alone leaves it unset, but an
  // explicit --stream-quality beside it is kept. "+5000" reads as 5000, so a leading plus sign is
  // accepted.
  const Case cases[] = {
      {{}, "full", 4310, cli::VideoCodecMode::Auto},
      {{"--low-latency"}, std::nullopt, 4310, cli::VideoCodecMode::Auto},
      {{"--low-latency", "--stream-quality", "smooth"}, "smooth", 4310, cli::VideoCodecMode::Auto},
      {{"-p", "+5000", "--video-codec=h264-software"}, "full", 5000, cli::VideoCodecMode::Software},
  };
  for (const auto& c : cases) {
    // An empty list skips the parser, so the first row checks the defaults of the options struct
    // itself.
    auto parsed = c.args.empty() ? cli::DefaultServiceLaunchOptions{} : cli::parse_default_invocation(c.args).value();
    auto launch = default_launch_options(parsed);
    const auto label = c.args.empty() ? std::string("(none)") : c.args.front();
    EXPECT_EQ(launch.stream_quality, c.profile) << label;
    EXPECT_EQ(launch.port, c.port) << label;
    EXPECT_EQ(launch.video_codec, c.codec) << label;
    EXPECT_EQ(launch.android_gpu, cli::AndroidGpuMode::Host) << label;
    EXPECT_EQ(launch.bind, net::IpAddress::loopback_v4()) << label;
    EXPECT_TRUE(launch.auto_port) << label;
    EXPECT_FALSE(launch.realtime_stream) << label;
  }
}

TEST(DefaultRoadTest, HostsAndClientRootPassThrough) {
  // "--client-root=" carries an empty value and ends as an empty path. "SwiftShader-Indirect" is
  // matched in spite of its capitals.
  auto parsed = cli::parse_default_invocation({"--advertise-host", "mac.local", "--client-root=", "--local-stream-fps", "60",
                                          "--bind", "::1", "--android-gpu", "SwiftShader-Indirect"})
                    .value();
  auto launch = default_launch_options(parsed);
  EXPECT_EQ(launch.advertise_host, "mac.local");
  EXPECT_EQ(launch.client_root, std::filesystem::path());
  EXPECT_EQ(launch.local_stream_fps, 60u);
  EXPECT_EQ(launch.bind, net::IpAddress::parse("::1"));
  EXPECT_EQ(launch.android_gpu, cli::AndroidGpuMode::SwiftshaderIndirect);
  EXPECT_FALSE(launch.low_latency);
}

}  // namespace
}  // namespace kelmora::main
