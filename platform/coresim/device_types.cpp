#include "platform/coresim/device_types.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/host_paths.hpp"

namespace kelmora::platform::coresim {

const DeviceType* DeviceCatalog::device_type(std::string_view key) const {
  for (const auto& t : device_types) {
    if (t.identifier == key || t.name == key) return &t;
  }
  return nullptr;
}

const Runtime* DeviceCatalog::runtime(std::string_view key) const {
  for (const auto& r : runtimes) {
    if (r.identifier == key || r.name == key) return &r;
  }
  return nullptr;
}

const Runtime* DeviceCatalog::runtime_for_family(std::string_view family) const {
  const Runtime* best = nullptr;
  for (const auto& r : runtimes) {
    for (const auto& f : r.families) {
      if (f == family) best = &r;  // the table lists runtimes oldest first
    }
  }
  return best;
}

error::Result<DeviceCatalog> load_device_catalog() {
  auto path = host_path(kDeviceTypeIndexPath);
  std::ifstream in(path);
  if (!in) return error::Error("Unable to read the device type table " + path.string());
  try {
    auto doc = nlohmann::json::parse(in);
    DeviceCatalog catalog;
    for (const auto& t : doc.at("deviceTypes")) {
      catalog.device_types.push_back({t.at("identifier"), t.at("name"), t.at("family"), t.at("width"), t.at("height"),
                                      t.at("scale"), t.value("homeButton", false)});
    }
    for (const auto& r : doc.at("runtimes")) {
      catalog.runtimes.push_back(
          {r.at("identifier"), r.at("name"), r.at("platform"), r.at("version"), r.at("families")});
    }
    return catalog;
  } catch (const nlohmann::json::exception& e) {
    return error::Error("The device type table " + path.string() + " is malformed: " + e.what());
  }
}

}  // namespace kelmora::platform::coresim
