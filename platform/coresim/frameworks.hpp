#pragma once
// Opening the simulated private frameworks, as the dynamic loader opens the real ones.
#include <string_view>

#include "error/result.hpp"

namespace kelmora::platform::coresim {

//! The fixed macOS path of CoreSimulator and SimulatorKit's path under a developer directory.
inline constexpr std::string_view kCoreSimulatorPath =
    "/Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator";
inline constexpr std::string_view kSimulatorKitRelativePath =
    "Library/PrivateFrameworks/SimulatorKit.framework/SimulatorKit";

//! Opens the framework binary at the macOS path `path`, resolved through `host_path`, with
//! immediate binding and global visibility (a real dlopen of the project-built framework
//! object laid into the overlay). The first successful open of a path ending in
//! "CoreSimulator.framework/CoreSimulator" or "SimulatorKit.framework/SimulatorKit" makes
//! that framework's classes, exports and image visible (class registry, `lookup_symbol`,
//! `loaded_images`); AppKit's stand-in classes come with CoreSimulator. The error is the
//! loader's message.
error::Status open_framework(std::string_view path);

}  // namespace kelmora::platform::coresim
