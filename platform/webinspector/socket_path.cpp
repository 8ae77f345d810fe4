/*
 * Derives a device's inspector socket path from its UDID and leaves both the runtime folder and
 * the directory setup to the shared paths helpers.
 */
#include "platform/webinspector/socket_path.hpp"

#include <string>

namespace kelmora::platform::webinspector {
namespace fs = std::filesystem;

fs::path inspector_socket_path(std::string_view udid) {
  return paths::runtime_socket_path(fs::path("rwi") / std::string(udid) / std::string(kSocketName));
}

error::Status prepare_socket_directory(const fs::path& socket_path) { return paths::prepare_runtime_socket(socket_path); }

}  // namespace kelmora::platform::webinspector
