#pragma once
// What the app shows, as the device host's application node (host_protocol.hpp): the host's
// live tree of this process while it is in front (values typed, the screen a tap went to),
// else the screen its Scene.json starts on.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kelmora::platform::simapp {

struct AppIdentity {
  long pid = 0;
  std::string udid;
  std::filesystem::path device_dir;
  std::filesystem::path bundle;
  std::filesystem::path process_path;  //!< the bundle's executable
  std::string bundle_id;
  std::string name;
  nlohmann::json scene;  //!< the bundle's Scene.json (an object)
};

//! The application node of `app`.
nlohmann::json current_screen(const AppIdentity& app);

//! The application node of the screen `scene` starts on (`initialScreen`, else the first).
nlohmann::json initial_screen(const std::string& name, const nlohmann::json& scene);

}  // namespace kelmora::platform::simapp
