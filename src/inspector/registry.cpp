#include "inspector/registry.hpp"

#include <unistd.h>

namespace kelmora::inspector {

std::atomic<std::uint64_t> REGISTRY_TEMP_COUNTER{0};

InspectorRegistryAdvertisement InspectorRegistryAdvertisement::create(const config::Config& config) {
  return {config.access_token, std::to_string(::getpid()) + ":" + std::to_string(config.port),
          inspector_registry_dir() / "inspectors.json", "http://127.0.0.1:" + std::to_string(config.port)};
}

std::uint64_t unix_now_ms() { return 0; }
std::filesystem::path inspector_registry_dir() { return "/tmp/kelmora-stub"; }
std::vector<PublishedInspector> read_published_inspectors(const std::filesystem::path&) { return {}; }
std::vector<PublishedInspector> read_published_inspectors(const std::filesystem::path&, std::uint64_t) { return {}; }
std::vector<std::string> inspector_available_sources(const nlohmann::json&) { return {}; }
void push_unique_source(std::vector<std::string>& list, std::string_view name) {
  for (const auto& item : list)
    if (item == name) return;
  list.emplace_back(name);
}

}  // namespace kelmora::inspector
