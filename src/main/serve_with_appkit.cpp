#include "main/serve_with_appkit.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "stream_quality/profiles.hpp"
#include "transport/webrtc/ice_settings.hpp"
#include "zrp_native.h"

namespace kelmora::main {
namespace {

// Capacity one: the server thread sends at most one result; closing without a value means it
// ended unexpectedly.
class ResultChannel {
 public:
  void send(error::Status status) {
    std::lock_guard lock(mutex_);
    value_ = std::move(status);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  //! The value, or an error for a closed empty channel, or nothing yet.
  std::optional<error::Status> try_receive() {
    std::lock_guard lock(mutex_);
    if (value_) return std::move(value_);
    if (closed_) return error::Status(error::Error("server runtime thread exited unexpectedly"));
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::optional<error::Status> value_;
  bool closed_ = false;
};

}  // namespace

error::Status export_stream_settings(const AppkitLaunchOptions& options) {
  env::set("KELMORA_VIDEO_CODEC", options.serve.video_codec);
  env::set("KELMORA_ANDROID_GPU", options.android_gpu);
  env::set("KELMORA_LOW_LATENCY", options.serve.low_latency ? "1" : "0");
  if (options.local_stream_fps) env::set("KELMORA_LOCAL_STREAM_FPS", std::to_string(*options.local_stream_fps));
  else env::unset("KELMORA_LOCAL_STREAM_FPS");
  if (options.stream_quality_profile) {
    auto profile = stream_quality::stream_quality_env_for_profile(*options.stream_quality_profile);
    if (!profile.ok()) return std::move(profile).error();
    env::set("KELMORA_STREAM_QUALITY_PROFILE", profile->profile);
    env::set("KELMORA_REALTIME_MAX_EDGE", std::to_string(profile->max_edge));
    env::set("KELMORA_REALTIME_FPS", std::to_string(profile->fps));
    env::set("KELMORA_REALTIME_MIN_BITRATE", std::to_string(profile->min_bitrate));
    env::set("KELMORA_REALTIME_BITS_PER_PIXEL", std::to_string(profile->bits_per_pixel));
  }
  if (options.local_stream_fps) env::set("KELMORA_REALTIME_FPS", std::to_string(*options.local_stream_fps));
  bool realtime = options.serve.low_latency || options.stream_quality_profile.has_value() ||
                  transport::webrtc::realtime_stream_enabled();
  env::set("KELMORA_REALTIME_STREAM", realtime ? "1" : "0");
  env::set("KELMORA_RESTART_ON_CORE_SIMULATOR_MISMATCH", "1");
  return {};
}

error::Status serve_with_appkit(const AppkitLaunchOptions& options) {
  KELMORA_TRY(export_stream_settings(options));
  // From here on threads run: the real process environment is never written again.
  env::seal_process_environment();

  zrp_native_initialize_app();

  auto channel = std::make_shared<ResultChannel>();
  std::thread server([channel, serve_options = options.serve] {
    // An exception escaping the server is a bug; the main thread reports the closed channel.
    try {
      channel->send(serve(serve_options));
    } catch (const std::exception& failure) {
      logging::error("kelmora::server", "server thread failed: {}", failure.what());
    }
    channel->close();
  });

  // The main thread runs the main queue while the service stops too: its teardown may wait on it.
  for (;;) {
    if (auto result = channel->try_receive()) {
      server.join();
      return std::move(*result);
    }
    zrp_native_run_main_loop_slice(0.05);
  }
}

}  // namespace kelmora::main
