/*
 * Tests the decisions about whether a running service can be reused and on which port a new one
 * starts. Most tests build a record from launch options with record_for and then alter either side
 * to see whether they still agree. Listener occupies a real port on the loopback address, so the
 * port tests meet a true conflict without depending on a fixed number. The last test follows
 * options from a recorded service through merging with the caller's wishes to the final option
 * text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fd/unique_fd.hpp"
#include "lifecycle/launch_agent_plist.hpp"
#include "lifecycle/lifecycle.hpp"
#include "lifecycle/supervisor.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"

#include <tuple>

namespace kelmora::lifecycle {
namespace {

// A listener on 127.0.0.1 at a port the system picks.
struct Listener {
  // The descriptor closes on exec, so a child process cannot keep the port taken after the test
  // lets go of it.
  fd::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    // Zero initialisation leaves the port at 0, which tells bind to pick a free one; getsockname
    // then writes the chosen port into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 1) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    // Reached only when all three calls succeed. After a failure port stays 0, which the users of
    // this type catch by asserting that it is above 1024.
    port = ntohs(address.sin_port);
  }
};

ServiceMetadata record_for(const ServiceLaunchOptions& options, std::uint16_t port) {
  SupervisedLaunch launch{"/k", "/m", port, "token", "123456"};
  // The fixed pid 42 and pairing code let later checks tell which argument ends up in which field.
  return new_service_metadata(options, launch, 42, "/project");
}

TEST(LaunchOptionMatch, RecordOfTheSameOptionsMatchesAndEachFieldCounts) {
  ServiceLaunchOptions options;
  // A request below 1024 is raised to 1024 before comparing, so a record at 1024 matches a request
  // for 80.
  options.port = 80;  // compared as 1024
  options.stream_quality = "full";
  options.client_root = "/srv/client";
  const auto record = record_for(options, 1024);
  // The cases below prove something only if the unchanged record matches, so a failure here stops
  // the test.
  ASSERT_TRUE(service_matches_launch_options(record, options));
  auto with_root = record;
  with_root.client_root = "/srv//client/";
  EXPECT_TRUE(service_matches_launch_options(with_root, options)) << "client roots compare as paths";

  struct Case {
    const char* what;
    void (*change)(ServiceMetadata&);
  };
  const Case cases[] = {
      {"other port", [](ServiceMetadata& m) { m.port = 1025; }},
      {"other bind", [](ServiceMetadata& m) { m.bind = *net::IpAddress::parse("0.0.0.0"); }},
      {"advertise host", [](ServiceMetadata& m) { m.advertise_host = "h"; }},
      {"no client root", [](ServiceMetadata& m) { m.client_root.reset(); }},
      {"no codec", [](ServiceMetadata& m) { m.video_codec.reset(); }},
      {"no gpu mode", [](ServiceMetadata& m) { m.android_gpu.reset(); }},
      {"other gpu mode", [](ServiceMetadata& m) { m.android_gpu = "software"; }},
      {"low latency", [](ServiceMetadata& m) { m.low_latency = true; }},
      {"not realtime", [](ServiceMetadata& m) { m.realtime_stream = false; }},
      {"no profile", [](ServiceMetadata& m) { m.stream_quality_profile.reset(); }},
      {"frame rate", [](ServiceMetadata& m) { m.local_stream_fps = 30; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the matching record, so a single altered field has to
    // break the match. Missing fields count as differences too.
    auto changed = record;
    c.change(changed);
    EXPECT_FALSE(service_matches_launch_options(changed, options)) << c.what;
  }
}

TEST(LaunchOptionMatch, AHigherPortMatchesOnlyAnAutomaticStartWhileTheRequestedOneIsTaken) {
  Listener taken;
  // Ports up to 1024 could be affected by the raising of low ports, so the test needs one above
  // that.
  ASSERT_GT(taken.port, 1024);
  ServiceLaunchOptions options;
  options.port = taken.port;
  options.auto_port = true;
  // The port next to the taken one stands for a service that was moved up when it started. It
  // matches only with auto_port set and only while the requested port is in use.
  const auto above = record_for(options, static_cast<std::uint16_t>(taken.port + 1));
  EXPECT_TRUE(service_matches_launch_options(above, options));
  options.auto_port = false;
  EXPECT_FALSE(service_matches_launch_options(above, options));
  options.auto_port = true;
  // Closing the listening socket frees the port, with the options and record left as they were, so
  // the changed answer comes from a live check of the port.
  taken.fd.reset();
  EXPECT_FALSE(service_matches_launch_options(above, options)) << "the requested port is free again";
}

TEST(PortChoice, TakenPortIsAnErrorOrGivesWayToTheNextFreeOne) {
  Listener taken;
  ASSERT_GT(taken.port, 1024);
  EXPECT_FALSE(port_available(net::IpAddress::loopback_v4(), taken.port));
  EXPECT_FALSE(port_available(net::IpAddress(), taken.port)) << "an unspecified bind also tests 127.0.0.1";
  ServiceLaunchOptions options;
  options.port = taken.port;
  EXPECT_THAT(choose_detached_port(options),
              testing::HasError("KelMora service port " + std::to_string(taken.port) + " is already in use"));
  options.auto_port = true;
  // With auto_port the search moves upwards from the taken port; the exact result depends on what
  // else is in use, so only "greater" is checked.
  auto chosen = choose_detached_port(options);
  ASSERT_THAT(chosen, testing::IsOk());
  EXPECT_GT(*chosen, taken.port);
  // The LaunchAgent choice takes no auto_port setting and reports the conflict instead of moving
  // on.
  EXPECT_THAT(service::choose_service_port_for_bind(taken.port, net::IpAddress()),
              testing::HasError("KelMora LaunchAgent port " + std::to_string(taken.port) + " is already in use"));
}

TEST(NewRecord, CarriesTheRequestAndTheSupervisorPid) {
  ServiceLaunchOptions options;
  options.low_latency = true;
  options.video_codec = cli::VideoCodecMode::Software;
  options.android_gpu = cli::AndroidGpuMode::SwiftshaderIndirect;
  auto record = record_for(options, 4400);
  EXPECT_EQ(record.pid, 42u);
  EXPECT_EQ(record.http_url, "http://127.0.0.1:4400");
  EXPECT_EQ(record.video_codec, "software");
  EXPECT_EQ(record.android_gpu, "swiftshader_indirect");
  // A record made with quality "full", as in LaunchOptionMatch, is realtime, so the two settings
  // must not be treated as one.
  EXPECT_FALSE(record.realtime_stream) << "low latency alone asks for no realtime stream";
  EXPECT_EQ(record.pairing_code, "123456");
}

TEST(RecordedOptions, AGoneServicesRecordFillsWhatTheCallerLeftAtItsDefaults) {
  testing::ScopedSettings settings(env::Snapshot{{"ANDROID_HOME", "/caller/sdk"}, {"JAVA_HOME", "/jdk"}});
  ServiceLaunchOptions gone;
  gone.port = 5000;
  gone.bind = *net::IpAddress::parse("0.0.0.0");
  gone.low_latency = true;
  gone.android_gpu = cli::AndroidGpuMode::Swangle;
  gone.environment = {{"ANDROID_HOME", "/recorded/sdk"}, {"ANDROID_AVD_HOME", "/recorded/avd"}};
  const auto record = record_for(gone, 5000);
  // Settings named in the launch options win over those of the surrounding environment, so
  // ANDROID_HOME is the recorded path. JAVA_HOME is only in the environment and is added after
  // them.
  EXPECT_EQ(record.environment, (service::Settings{{"ANDROID_HOME", "/recorded/sdk"},
                                                   {"ANDROID_AVD_HOME", "/recorded/avd"},
                                                   {"JAVA_HOME", "/jdk"}}));

  ServiceLaunchOptions defaults;
  // The quality "full" is in both the defaults and the request, so it does not count as asked for.
  // The record has no quality, and the merged result therefore has none either.
  defaults.stream_quality = "full";
  // The caller asked for one thing, the software codec: that stands, the rest is the record's.
  ServiceLaunchOptions asked = defaults;
  asked.video_codec = cli::VideoCodecMode::Software;
  // An option equal to its default is taken from the record, one that differs is kept. The port
  // becomes 5000 and the GPU mode Swangle, while the codec stays Software.
  const auto merged = with_recorded_options(record, asked, defaults);
  EXPECT_EQ((std::tuple{merged.port, merged.bind.to_string(), merged.low_latency, merged.android_gpu,
                        merged.video_codec, merged.stream_quality}),
            (std::tuple{std::uint16_t{5000}, std::string("0.0.0.0"), true, cli::AndroidGpuMode::Swangle,
                        cli::VideoCodecMode::Software, std::optional<std::string>()}));
  EXPECT_EQ(merged.environment, record.environment);
  // The recorded environment follows the options in its stored order, and the unset stream quality
  // leaves no trace in the text.
  EXPECT_EQ(launch_options_text(merged, 5000),
            "--port 5000 --bind 0.0.0.0 --video-codec software --android-gpu swangle --low-latency "
            "ANDROID_HOME=/recorded/sdk ANDROID_AVD_HOME=/recorded/avd JAVA_HOME=/jdk");
}

}  // namespace
}  // namespace kelmora::lifecycle
