/*
 * Carries accessibility requests to a device host as JSON and reads the per-device faults that
 * apply to them. A translator request is first turned into text, then that text makes one round
 * trip over the device's connection. The steps share no state in memory. A failed build or round
 * trip comes back as an error result, whereas fault reading falls back to its defaults without
 * reporting anything.
 */
#include "platform/coresim/accessibility_requests.hpp"

#include <nlohmann/json.hpp>

#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/stamped_file.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim {
namespace {

// Signed and unsigned integers keep separate cases, so a large unsigned value does not turn
// negative. Each dereference relies on get<T>() matching the kind just switched on. Other kinds
// give nullopt, which the caller turns into an error naming the key.
std::optional<nlohmann::json> json_of(const objc::Value& value) {
  switch (value.kind()) {
    case objc::Value::Kind::Bool: return nlohmann::json(*value.get<bool>());
    case objc::Value::Kind::Int: return nlohmann::json(*value.get<std::int64_t>());
    case objc::Value::Kind::UInt: return nlohmann::json(*value.get<std::uint64_t>());
    case objc::Value::Kind::Double: return nlohmann::json(*value.get<double>());
    case objc::Value::Kind::String: return nlohmann::json(*value.get<std::string>());
    default: return std::nullopt;
  }
}

}  // namespace

error::Result<std::string> accessibility_host_request(std::int64_t type, const objc::Dictionary& parameters) {
  // Stays null when no case matches. The enum has a fixed underlying type, so casting an unknown
  // number such as 7 is well defined and simply falls through the switch.
  const char* name = nullptr;
  switch (static_cast<AccessibilityRequestType>(type)) {
    case AccessibilityRequestType::Application: name = "tree"; break;
    case AccessibilityRequestType::Frontmost: name = "frontmost"; break;
    case AccessibilityRequestType::HitTest: name = "hitTest"; break;
  }
  if (name == nullptr) return error::Error("Unsupported accessibility request type " + std::to_string(type) + ".");
  nlohmann::json request = nlohmann::json::object();
  for (const auto& [key, value] : parameters) {
    auto json = json_of(value);
    if (!json) return error::Error("Accessibility request parameter " + key + " is not a number, text or boolean.");
    request[key] = std::move(*json);
  }
  // Written after the parameters, so a parameter that is itself called "request" cannot replace
  // the request name. Type 1 with {"pid": 42} becomes {"pid": 42, "request": "tree"}.
  request["request"] = name;
  return kelmora::json::dump(request);
}

error::Result<std::string> accessibility_round_trip(std::string_view udid, const std::string& request) {
  auto connection = connect_device(udid);
  if (!connection.ok()) return std::move(connection).error();
  return (*connection)->accessibility(request);
}

AccessibilityDeviceFaults accessibility_device_faults(std::string_view udid) {
  AccessibilityDeviceFaults out;
  // The udid becomes a directory name in the path below, so a malformed one gets the defaults
  // before a path is built.
  if (!valid_udid(udid)) return out;
  const auto text = read_stamped_file(DeviceSet(default_device_set_path()).device_dir(udid) / "faults.json");
  if (!text) return out;
  auto json = kelmora::json::parse_nlohmann(*text, false);
  if (!json.is_object() || !json.contains("accessibility") || !json["accessibility"].is_object()) return out;
  const auto& entry = json["accessibility"];
  // Each field is checked on its own. A latency of 0, -5 or 1.5 is ignored, yet neverAnswers
  // beside it still counts.
  if (auto it = entry.find("latencyMs"); it != entry.end() && it->is_number_integer() && *it > 0)
    out.latency_ms = it->get<std::int64_t>();
  if (auto it = entry.find("neverAnswers"); it != entry.end() && it->is_boolean()) out.never_answers = *it;
  return out;
}

}  // namespace kelmora::platform::coresim
