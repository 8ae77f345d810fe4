/*
 * Builds a fresh tool table on each call, in the struct's field order. A non-empty setting is
 * taken as given; an unset or empty one falls back to the mapped macOS path.
 */
#include "performance/host_tools.hpp"

#include "env/settings.hpp"
#include "platform/host_paths.hpp"

namespace kelmora::performance {
namespace {

std::string tool(const char* setting, std::string_view mac_path) {
  if (auto chosen = env::get(setting); chosen && !chosen->empty()) return *chosen;
  return platform::host_path(mac_path).string();
}

}  // namespace

HostTools HostTools::standard() {
  return {tool("KELMORA_PS", "/bin/ps"), tool("KELMORA_LSOF", "/usr/sbin/lsof"), tool("KELMORA_NETTOP", "/usr/bin/nettop"),
          tool("KELMORA_SAMPLE", "/usr/bin/sample")};
}

}  // namespace kelmora::performance
