/*
 * Converts command-line launch records into the start request of a detached service. Four record
 * types go through one template, which relies on their fields having the same names, and differ
 * only in the type passed in; the expose command has its own conversion because it takes a
 * different stream profile and fixes several fields itself. Fields that a conversion does not set
 * keep the defaults of ServiceLaunchOptions.
 */
#include "lifecycle/launch_options.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "stream_quality/profiles.hpp"

namespace kelmora::lifecycle {
namespace {

// The launch fields every such record shares, under the names of `BasicLaunchSet`.
template <class Launch>
ServiceLaunchOptions shared_launch_options(const Launch& launch, std::uint16_t port) {
  // Stays empty when no quality was asked for, leaving the profile function to decide from low
  // latency alone.
  std::optional<std::string_view> chosen;
  if (launch.stream_quality) chosen = name(*launch.stream_quality);
  ServiceLaunchOptions options;
  options.advertise_host = launch.advertise_host;
  options.client_root = launch.client_root;
  options.stream_quality = stream_quality::local_stream_quality_profile(launch.low_latency, chosen);
  options.local_stream_fps = launch.local_stream_fps;
  // Taken from the parameter, not the record, so the caller settles the port first.
  options.port = port;
  options.bind = launch.bind;
  options.low_latency = launch.low_latency;
  options.video_codec = launch.video_codec;
  options.android_gpu = launch.android_gpu;
  return options;
}

}  // namespace

ServiceLaunchOptions service_launch_options(const cli::LaunchSet& launch, std::uint16_t port) {
  return shared_launch_options(launch, port);
}

ServiceLaunchOptions service_launch_options(const cli::RestartLaunchSet& launch, std::uint16_t port) {
  return shared_launch_options(launch, port);
}

ServiceLaunchOptions service_launch_options(const cli::commands::Pair& pair, std::uint16_t port) {
  return shared_launch_options(pair, port);
}

ServiceLaunchOptions service_launch_options(const cli::DefaultServiceLaunchOptions& options, std::uint16_t port) {
  return shared_launch_options(options, port);
}

ServiceLaunchOptions service_launch_options(const cli::orvane_commands::Expose& expose) {
  std::optional<std::string_view> chosen;
  if (expose.stream_quality) chosen = name(*expose.stream_quality);
  ServiceLaunchOptions options;
  // Unlike the local profile, this one also depends on the codec.
  options.stream_quality = stream_quality::orvane_stream_quality_profile(name(expose.video_codec), expose.low_latency, chosen);
  options.port = expose.port;
  options.bind = expose.bind;
  options.low_latency = expose.low_latency;
  // Set explicitly because the default is false, which the shared conversion keeps.
  options.realtime_stream = true;
  options.auto_port = false;
  options.video_codec = expose.video_codec;
  options.android_gpu = cli::AndroidGpuMode::Host;
  return options;
}

}  // namespace kelmora::lifecycle
