#include "inspector/inspector_hub.hpp"

#include <unistd.h>

#include "service/state_paths.hpp"

namespace kelmora::inspector {

InspectorRegistryAdvertisement InspectorRegistryAdvertisement::create(const config::Config& config) {
  return {config.access_token, std::to_string(::getpid()) + "-" + std::to_string(config.port),
          service::kelmora_user_state_dir() / "inspectors.json", "http://127.0.0.1:" + std::to_string(config.port)};
}

}  // namespace kelmora::inspector
