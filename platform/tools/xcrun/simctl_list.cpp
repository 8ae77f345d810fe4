// simctl list: the device set, device types, runtimes and pairs, as text or JSON.
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/tools/xcrun/simctl.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::simctl {
namespace {

using Json = nlohmann::ordered_json;

// The order of the insertions is the order of the keys in the output, because ordered_json keeps
// it. The bundle path is composed from the name and not looked up on disk.
Json device_type_json(const coresim::DeviceType& t) {
  Json out = {{"productFamily", t.family},
              {"bundlePath", "/Library/Developer/CoreSimulator/Profiles/DeviceTypes/" + t.name + ".simdevicetype"},
              {"identifier", t.identifier},
              {"name", t.name}};
  // From here on an empty string or a zero version counts as unset, and its key is left out
  // instead of being written empty.
  if (!t.model_identifier.empty()) out["modelIdentifier"] = t.model_identifier;
  if (t.min_runtime_version) out["minRuntimeVersion"] = t.min_runtime_version;
  if (!t.min_runtime_version_string.empty()) out["minRuntimeVersionString"] = t.min_runtime_version_string;
  if (t.max_runtime_version) out["maxRuntimeVersion"] = t.max_runtime_version;
  if (!t.max_runtime_version_string.empty()) out["maxRuntimeVersionString"] = t.max_runtime_version_string;
  return out;
}

// Finds the supported device types by joining on the product family: a type is listed when its
// family equals one of the runtime's. The list follows catalog order, and a family named twice in
// the runtime would list its types twice.
Json runtime_json(const coresim::Runtime& r, const coresim::DeviceCatalog& catalog) {
  Json supported = Json::array();
  for (const auto& t : catalog.device_types) {
    for (const auto& f : r.families) {
      if (f == t.family) supported.push_back(device_type_json(t));
    }
  }
  Json out = {{"platform", r.platform}, {"identifier", r.identifier}, {"version", r.version}};
  if (!r.build_version.empty()) out["buildversion"] = r.build_version;
  out["isAvailable"] = r.available;
  if (!r.available) out["availabilityError"] = "The runtime bundle of " + r.name + " is missing.";
  out["name"] = r.name;
  out["supportedDeviceTypes"] = supported;
  return out;
}

// The two paths are built from the device's directory in the set and are written whether or not
// they exist.
Json device_json(const coresim::DeviceRecord& d, const coresim::DeviceSet& set) {
  Json out;
  if (!d.last_booted_at.empty()) out["lastBootedAt"] = d.last_booted_at;
  out["dataPath"] = (set.device_dir(d.udid) / "data").string();
  out["logPath"] = (set.device_dir(d.udid) / "logs").string();
  out["udid"] = d.udid;
  // Rests on the resolved names, not the identifiers: a device with a type name but an empty
  // runtime name gives false, while its identifiers are still written.
  out["isAvailable"] = !d.device_type_name.empty() && !d.runtime_name.empty();
  out["deviceTypeIdentifier"] = d.device_type_identifier;
  out["state"] = coresim::state_name(d.state);
  out["name"] = d.name;
  return out;
}

// Joins the stored pairs with the given devices by udid. When the pairs cannot be read the result
// is an empty object, so the listing still succeeds.
Json pairs_json(const coresim::DeviceSet& set, const std::vector<coresim::DeviceRecord>& devices) {
  Json out = Json::object();
  auto pairs = set.pairs();
  if (!pairs.ok()) return out;
  // The pointer leads into the caller's vector, which must stay unchanged while the pairs are
  // built.
  auto find = [&](const std::string& udid) -> const coresim::DeviceRecord* {
    for (const auto& d : devices)
      if (d.udid == udid) return &d;
    return nullptr;
  };
  for (const auto& p : *pairs) {
    const auto* watch = find(p.watch_udid);
    const auto* phone = find(p.phone_udid);
    // A pair with either half missing from the device list is skipped as a whole.
    if (!watch || !phone) continue;
    // Both halves must be booted: a booted phone with a watch in another state gives "(active,
    // disconnected)".
    const bool connected = watch->state == coresim::DeviceState::Booted && phone->state == coresim::DeviceState::Booted;
    out[p.identifier] = {{"watch", {{"name", watch->name}, {"udid", watch->udid}, {"state", coresim::state_name(watch->state)}}},
                         {"phone", {{"name", phone->name}, {"udid", phone->udid}, {"state", coresim::state_name(phone->state)}}},
                         {"state", connected ? "(active, connected)" : "(active, disconnected)"}};
  }
  return out;
}

}  // namespace

// Returns 64 for a bad argument, 1 when the catalog or the devices cannot be loaded, and otherwise
// 0. Both are loaded before the first section is written, whichever section was asked for.
int list(Context& context, std::span<const std::string> args) {
  bool json = false;
  std::string section;
  for (const auto& arg : args) {
    if (arg == "-j" || arg == "--json") {
      json = true;
    } else if (section.empty() && (arg == "devices" || arg == "devicetypes" || arg == "runtimes" || arg == "pairs")) {
      // A second section word falls through to the error branch, since the section is no longer
      // empty: "devices pairs" reports "pairs" as invalid.
      section = arg;
    } else {
      context.err << "Invalid argument: " << arg << "\n";
      return 64;
    }
  }
  auto catalog = load_catalog(context);
  if (!catalog) return 1;
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto devices = set.list(*catalog);
  if (!devices.ok()) {
    context.err << devices.error().to_string() << "\n";
    return 1;
  }
  // Without a section word each section is wanted.
  auto wants = [&](const char* name) { return section.empty() || section == name; };

  if (json) {
    Json doc = Json::object();
    if (wants("devicetypes")) {
      doc["devicetypes"] = Json::array();
      for (const auto& t : catalog->device_types) doc["devicetypes"].push_back(device_type_json(t));
    }
    if (wants("runtimes")) {
      doc["runtimes"] = Json::array();
      for (const auto& r : catalog->runtimes) doc["runtimes"].push_back(runtime_json(r, *catalog));
    }
    if (wants("devices")) {
      Json map = Json::object();
      // Seeding the map in catalog order gives a runtime without devices an empty array instead of
      // no key.
      for (const auto& r : catalog->runtimes) map[r.identifier] = Json::array();
      for (const auto& d : *devices) {
        auto& list = map[d.runtime_identifier];
        // A device whose runtime is not in the catalog has just created a null entry under its own
        // identifier, which becomes an array here.
        if (list.is_null()) list = Json::array();
        list.push_back(device_json(d, set));
      }
      doc["devices"] = map;
    }
    if (wants("pairs")) doc["pairs"] = pairs_json(set, *devices);
    context.out << kelmora::json::dump(doc, kelmora::json::InvalidUtf8::fail, 2) << "\n";
    return 0;
  }

  if (wants("devicetypes")) {
    context.out << "== Device Types ==\n";
    for (const auto& t : catalog->device_types) context.out << t.name << " (" << t.identifier << ")\n";
  }
  if (wants("runtimes")) {
    context.out << "== Runtimes ==\n";
    for (const auto& r : catalog->runtimes) context.out << r.name << " - " << r.identifier << "\n";
  }
  if (wants("devices")) {
    context.out << "== Devices ==\n";
    for (const auto& r : catalog->runtimes) {
      context.out << "-- " << r.name << " --\n";
      for (const auto& d : *devices) {
        // Devices are grouped by the catalog's runtimes, so one with an unknown runtime gets no
        // line here, unlike in the JSON form.
        if (d.runtime_identifier == r.identifier) {
          context.out << "    " << d.name << " (" << d.udid << ") (" << coresim::state_name(d.state) << ")\n";
        }
      }
    }
  }
  if (wants("pairs")) {
    context.out << "== Device Pairs ==\n";
    // Going through the JSON builder gives the text form the same skipped pairs and the same state
    // words. The lookups below insert nothing on this const value and rely on the builder writing
    // each of these keys.
    const Json pairs = pairs_json(set, *devices);
    for (const auto& [id, pair] : pairs.items()) {
      context.out << id << " " << pair["state"].get<std::string>() << "\n    Watch: " << pair["watch"]["name"].get<std::string>()
                  << " (" << pair["watch"]["udid"].get<std::string>() << ")\n    Phone: "
                  << pair["phone"]["name"].get<std::string>() << " (" << pair["phone"]["udid"].get<std::string>() << ")\n";
    }
  }
  return 0;
}

}  // namespace kelmora::platform::tools::simctl
