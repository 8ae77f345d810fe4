// Creating simulators (optionally with a paired watch) and the creation options: the device
// types and usable runtimes of the listing.
#include <map>

#include <nlohmann/json.hpp>

#include "native/simctl/simctl.hpp"
#include "text/utf8.hpp"

namespace kelmora::native::simctl {

using nlohmann::json;

namespace {

constexpr double kCreateTimeoutSec = 120, kPairTimeoutSec = 120;

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(text::trim_unicode(*text)) : std::string();
}

//! A member's text; a missing member or one of another type is the empty text.
std::string text_of(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void put_text(json& record, const char* key, std::string text) {
  if (!text.empty()) record[key] = std::move(text);
}

}  // namespace

error::Result<std::string, NativeError> ZRPSimctl::createSingleSimulatorWithName(
    const std::string& name, const std::string& device_type, const std::optional<std::string>& runtime) const {
  const std::string n = trimmed(name), type = trimmed(device_type), r = trimmed(runtime);
  if (n.empty()) return errorWithDescription("Simulator name is required.", codes::kCreateName);
  if (type.empty()) return errorWithDescription("Device type identifier is required.", codes::kCreateType);
  std::vector<std::string> arguments{"create", n, type};
  if (!r.empty()) arguments.push_back(r);
  auto run = checked(runSimctl(arguments, kCreateTimeoutSec), codes::kCreate, "Unable to create simulator.");
  if (!run.ok()) return std::move(run).error();
  const std::string udid(text::trim_unicode(run->stdoutString()));
  if (udid.empty()) return errorWithDescription("simctl create did not return a simulator UDID.", codes::kCreateNoUDID);
  return udid;
}

error::Result<json, NativeError> ZRPSimctl::createSimulatorWithName(
    const std::string& name, const std::string& device_type, const std::optional<std::string>& runtime,
    const std::optional<std::string>& watch_name, const std::optional<std::string>& watch_device_type,
    const std::optional<std::string>& watch_runtime) const {
  auto phone = createSingleSimulatorWithName(name, device_type, runtime);
  if (!phone.ok()) return std::move(phone).error();
  const std::string wname = trimmed(watch_name), wtype = trimmed(watch_device_type);
  if (wname.empty() && wtype.empty()) return json{{"udid", *phone}};
  if (wname.empty() || wtype.empty())
    return errorWithDescription("Paired watch creation requires both a watch name and device type.",
                                codes::kPairedWatchArguments);
  auto watch = createSingleSimulatorWithName(wname, wtype, watch_runtime);
  if (!watch.ok()) return std::move(watch).error();
  auto paired = checked(runSimctl({"pair", *watch, *phone}, kPairTimeoutSec), codes::kPair, "Unable to pair watch simulator.");
  if (!paired.ok()) return std::move(paired).error();
  return json{{"udid", *phone}, {"pairedWatchUDID", *watch}};
}

json simulator_creation_options_from_payload(const json& payload) {
  const json none;
  auto member = [&](const json& object, const char* key) -> const json& {
    if (!object.is_object()) return none;
    auto found = object.find(key);
    return found != object.end() ? *found : none;
  };
  json runtimes = json::array(), device_types = json::array();
  std::map<std::string, std::vector<std::string>, std::less<>> runtimes_of_type;

  for (const auto& runtime : ZRPArrayPayload(member(payload, "runtimes"), "runtimes")) {
    if (!runtime.is_object()) continue;
    const std::string identifier = text_of(runtime, "identifier");
    if (identifier.empty()) continue;
    if (runtime.contains("isAvailable") && !truth_value(runtime["isAvailable"]).value_or(true)) continue;
    json supported = json::array();
    for (const auto& type : ZRPArrayPayload(member(runtime, "supportedDeviceTypes"), "supportedDeviceTypes")) {
      if (!type.is_object()) continue;
      const std::string type_id = text_of(type, "identifier");
      if (type_id.empty()) continue;
      supported.push_back(type_id);
      runtimes_of_type[type_id].push_back(identifier);
    }
    json record{{"identifier", identifier},
                {"name", ZRPRuntimeDisplayName(runtime, identifier)},
                {"isAvailable", true},
                {"supportedDeviceTypeIdentifiers", std::move(supported)}};
    put_text(record, "platform", text_of(runtime, "platform"));
    put_text(record, "version", text_of(runtime, "version"));
    put_text(record, "buildVersion", text_of(runtime, "buildversion"));
    runtimes.push_back(std::move(record));
  }

  for (const auto& type : ZRPArrayPayload(member(payload, "devicetypes"), "devicetypes")) {
    if (!type.is_object()) continue;
    const std::string identifier = text_of(type, "identifier");
    if (identifier.empty()) continue;
    auto listed = runtimes_of_type.find(identifier);
    if (listed == runtimes_of_type.end() || listed->second.empty()) continue;
    const std::string name = text_of(type, "name");
    json record{{"identifier", identifier}, {"name", name.empty() ? identifier : name}, {"supportedRuntimeIdentifiers", listed->second}};
    for (const char* key : {"productFamily", "modelIdentifier", "minRuntimeVersionString", "maxRuntimeVersionString"})
      put_text(record, key, text_of(type, key));
    for (const char* key : {"minRuntimeVersion", "maxRuntimeVersion"})
      if (const json& number = member(type, key); number.is_number()) record[key] = number;
    device_types.push_back(std::move(record));
  }
  return json{{"deviceTypes", std::move(device_types)}, {"runtimes", std::move(runtimes)}};
}

error::Result<json, NativeError> ZRPSimctl::simulatorCreationOptionsWithError() const {
  auto payload = listJSONPayloadWithError();
  if (!payload.ok()) return std::move(payload).error();
  return simulator_creation_options_from_payload(*payload);
}

}  // namespace kelmora::native::simctl
