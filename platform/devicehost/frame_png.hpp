#pragma once
// Writes the newest frame of a screen surface as a PNG file (cairo).
#include <filesystem>

#include "error/result.hpp"
#include "platform/coresim/surface.hpp"

namespace kelmora::platform::devicehost {

//! Errors when nothing was published yet or the file cannot be written.
error::Status write_frame_png(const coresim::Surface& surface, const std::filesystem::path& out);

}  // namespace kelmora::platform::devicehost
