#pragma once
// The registry of in-app inspector agents connected to this service, and this instance's
// advertisement in the shared inspector registry file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.hpp"

namespace kelmora::inspector {

struct InspectorRegistryAdvertisement {
  std::string access_token;
  std::string service_id;  //!< "<pid>-<port>"
  std::filesystem::path registry_path;
  std::string server_url;

  //! Writes nothing; the registry file is written when agents connect.
  static InspectorRegistryAdvertisement create(const config::Config& config);
};

class InspectorHub {
 public:
  explicit InspectorHub(InspectorRegistryAdvertisement advertisement)
      : state_(std::make_shared<State>()), advertisement_(std::move(advertisement)) {}

  const InspectorRegistryAdvertisement& advertisement() const { return advertisement_; }
  std::size_t agent_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->agents.size();
  }

 private:
  struct Agent {};
  struct State {
    std::mutex mutex;
    std::map<std::string, Agent> agents;
  };
  std::shared_ptr<State> state_;
  InspectorRegistryAdvertisement advertisement_;
};

}  // namespace kelmora::inspector
