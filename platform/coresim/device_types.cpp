/*
 * Reads the device type table from disk into a DeviceCatalog and answers lookups in it. A load
 * yields either the whole catalog or an error naming the file. The lookups scan the vectors in
 * table order and return pointers into them, so a result holds only while that catalog lives and
 * its vectors stay unchanged; null means no match.
 */
#include "platform/coresim/device_types.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/host_paths.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim {

const DeviceType* DeviceCatalog::device_type(std::string_view key) const {
  for (const auto& t : device_types) {
    // The match is exact and case-sensitive, and the first row that fits wins.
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
      // Each later match replaces the earlier one, so with iOS 17.0 and 17.5 available and a later
      // 18.0 unavailable, "iPhone" gives 17.5.
      if (f == family && r.available) best = &r;  // the table lists runtimes oldest first
    }
  }
  return best;
}

error::Result<DeviceCatalog> load_device_catalog() {
  auto path = host_path(kDeviceTypeIndexPath);
  std::ifstream in(path);
  if (!in) return error::Error("Unable to read the device type table " + path.string());
  try {
    auto doc = kelmora::json::parse_nlohmann(in);
    DeviceCatalog catalog;
    for (const auto& t : doc.at("deviceTypes")) {
      DeviceType type;
      // at() throws when a required key is absent, which drops the half-built catalog and ends in
      // the catch below; value() falls back only for an absent key and still throws on a wrong
      // type.
      type.identifier = t.at("identifier");
      type.name = t.at("name");
      type.family = t.at("family");
      type.width = t.at("width");
      type.height = t.at("height");
      type.scale = t.at("scale");
      type.home_button = t.value("homeButton", false);
      type.model_identifier = t.value("modelIdentifier", "");
      type.min_runtime_version = t.value("minRuntimeVersion", 0u);
      type.max_runtime_version = t.value("maxRuntimeVersion", 0u);
      type.min_runtime_version_string = t.value("minRuntimeVersionString", "");
      type.max_runtime_version_string = t.value("maxRuntimeVersionString", "");
      catalog.device_types.push_back(std::move(type));
    }
    for (const auto& r : doc.at("runtimes")) {
      // The braces fill Runtime by position, so this order must follow its field order.
      catalog.runtimes.push_back({r.at("identifier"), r.at("name"), r.at("platform"), r.at("version"),
                                  r.at("families"), r.value("buildversion", ""), r.value("isAvailable", true)});
    }
    return catalog;
  } catch (const nlohmann::json::exception& e) {
    return error::Error("The device type table " + path.string() + " is malformed: " + e.what());
  }
}

}  // namespace kelmora::platform::coresim
