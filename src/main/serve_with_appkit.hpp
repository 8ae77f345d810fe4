#pragma once
// The service process's start-up: export the stream settings, start the descriptor watchdog,
// create the application object, run the server on its own thread, and keep the main thread
// turning the application run loop in 0.05 s slices until the server ends.
#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "main/serve.hpp"

namespace kelmora::main {

struct AppkitLaunchOptions {
  ServeOptions serve;
  std::string android_gpu = "host";                 //!< canonical mode name
  std::optional<std::string> stream_quality_profile;  //!< a profile id
  std::optional<std::uint32_t> local_stream_fps;
};

//! Writes the environment settings of the launch options (steps before any thread starts).
//! Fails for an unknown profile, leaving the settings written before the profile.
error::Status export_stream_settings(const AppkitLaunchOptions& options);

//! Blocks the main thread until the server stops; returns its result.
error::Status serve_with_appkit(const AppkitLaunchOptions& options);

}  // namespace kelmora::main
