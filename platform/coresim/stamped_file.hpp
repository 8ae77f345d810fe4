// A small file's text, read again only when its stamp (device, inode, size, modification and
// change times) differs from the last read's. Files the device set and the fault switches keep
// (host.json, faults.json) are looked at on every request; most requests then cost one stat.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelmora::platform::coresim {

//! The text of `path`, or none when it cannot be opened. A file modified or changed within the last two
//! seconds is always read afresh: file times tick coarsely, so a rewrite of the same size within
//! one tick would show the old stamp. Thread-safe; keeps the last texts of a bounded set of paths.
std::optional<std::string> read_stamped_file(const std::filesystem::path& path);

}  // namespace kelmora::platform::coresim
