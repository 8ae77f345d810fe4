#include "native/simctl/simctl.hpp"

#include <algorithm>
#include <cctype>

#include "platform/host_paths.hpp"
#include "process/run.hpp"

namespace kelmora::native::simctl {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

NativeError simctl_error(std::int64_t code, std::string text) { return {std::string(kSimctlDomain), code, std::move(text)}; }

std::string text_or(const json& object, const char* key, std::string fallback) {
  auto found = object.find(key);
  if (found != object.end() && found->is_string()) return found->get<std::string>();
  return fallback;
}

json value_or_null(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() ? *found : json(nullptr);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

int localized_standard_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (int c = na.compare(nb)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const int ca = std::tolower(static_cast<unsigned char>(a[i])), cb = std::tolower(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string ZRPRuntimeDisplayName(const json& runtime, std::string_view identifier) {
  const std::string name = text_or(runtime, "name", "");
  if (!name.empty() && name != identifier) return name;
  const std::string platform = text_or(runtime, "platform", ""), version = text_or(runtime, "version", "");
  if (!platform.empty() && !version.empty()) return platform + " " + version;
  constexpr std::string_view kPrefix = "com.apple.CoreSimulator.SimRuntime.";
  std::string_view rest = identifier;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  for (std::string_view word : {"iOS", "watchOS", "tvOS", "visionOS", "xrOS"}) {
    if (rest.size() > word.size() && rest.starts_with(word) && rest[word.size()] == '-') {
      std::string version_text(rest.substr(word.size() + 1));
      std::replace(version_text.begin(), version_text.end(), '-', '.');
      return std::string(word) + " " + version_text;
    }
  }
  if (!identifier.empty()) return std::string(identifier);
  return "Unknown Runtime";
}

error::Result<std::vector<ordered_json>, NativeError> simulator_records_from_list(std::string_view output) {
  json root = json::parse(output.begin(), output.end(), nullptr, false);
  if (!root.is_object()) return simctl_error(2, "Unable to parse simctl JSON output.");
  const json empty = json::object();
  const json& devices = root.contains("devices") && root["devices"].is_object() ? root["devices"] : empty;
  auto entry_with_identifier = [&](const char* list, std::string_view identifier) -> json {
    if (root.contains(list) && root[list].is_array()) {
      for (const auto& item : root[list])
        if (item.is_object() && text_or(item, "identifier", "") == identifier) return item;
    }
    return json::object();
  };

  struct Row {
    ordered_json record;
    std::string runtime_name;
  };
  std::vector<Row> rows;
  for (const auto& [runtime_id, list] : devices.items()) {
    if (!list.is_array()) continue;
    const std::string runtime_name = ZRPRuntimeDisplayName(entry_with_identifier("runtimes", runtime_id), runtime_id);
    for (const auto& device : list) {
      if (!device.is_object()) continue;
      ordered_json r;
      const std::string name = text_or(device, "name", "Unknown Simulator");
      const std::string state = text_or(device, "state", "Unknown");
      r["udid"] = text_or(device, "udid", "");
      r["name"] = name;
      r["state"] = state;
      r["isBooted"] = equals_ignoring_case(state, "Booted") ? 1 : 0;
      r["isAvailable"] = device.contains("isAvailable") && device["isAvailable"].is_boolean() ? device["isAvailable"].get<bool>() : true;
      r["lastBootedAt"] = value_or_null(device, "lastBootedAt");
      r["dataPath"] = value_or_null(device, "dataPath");
      r["logPath"] = value_or_null(device, "logPath");
      const std::string type_id = text_or(device, "deviceTypeIdentifier", "");
      r["deviceTypeIdentifier"] = type_id.empty() ? ordered_json(nullptr) : ordered_json(type_id);
      r["deviceTypeName"] = text_or(entry_with_identifier("devicetypes", type_id), "name", name);
      r["runtimeIdentifier"] = runtime_id;
      r["runtimeName"] = runtime_name;
      rows.push_back({std::move(r), runtime_name});
    }
  }
  if (root.contains("pairs") && root["pairs"].is_object()) {
    for (const auto& [pair_id, pair] : root["pairs"].items()) {
      if (!pair.is_object() || !pair.contains("phone") || !pair.contains("watch")) continue;
      const std::string phone_udid = text_or(pair["phone"], "udid", ""), watch_udid = text_or(pair["watch"], "udid", "");
      if (phone_udid.empty() || watch_udid.empty()) continue;
      const std::string pair_state = text_or(pair, "state", "");
      for (auto& row : rows) {
        auto& r = row.record;
        const bool phone = r["udid"] == phone_udid, watch = r["udid"] == watch_udid;
        if (!phone && !watch) continue;
        const json& other = phone ? pair["watch"] : pair["phone"];
        r[phone ? "pairedWatchUDID" : "pairedPhoneUDID"] = phone ? watch_udid : phone_udid;
        if (auto other_name = text_or(other, "name", ""); !other_name.empty())
          r[phone ? "pairedWatchName" : "pairedPhoneName"] = other_name;
        if (!pair_id.empty()) r["devicePairIdentifier"] = pair_id;
        if (!pair_state.empty()) r["devicePairState"] = pair_state;
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    const int booted_a = a.record["isBooted"].get<int>(), booted_b = b.record["isBooted"].get<int>();
    if (booted_a != booted_b) return booted_a > booted_b;
    if (int c = localized_standard_compare(a.runtime_name, b.runtime_name)) return c > 0;
    return localized_standard_compare(a.record["name"].get<std::string>(), b.record["name"].get<std::string>()) < 0;
  });
  std::vector<ordered_json> out;
  for (auto& row : rows) out.push_back(std::move(row.record));
  return out;
}

error::Result<std::vector<ordered_json>, NativeError> ZRPSimctl::listSimulatorsWithError() const {
  auto output = process::run(platform::host_path("/usr/bin/xcrun").string(), {"simctl", "list", "--json"});
  if (!output.ok()) return simctl_error(1, output.error().to_string());
  if (!output->success())
    return simctl_error(1, output->stderr_text.empty() ? std::string("simctl list failed") : output->stderr_text);
  return simulator_records_from_list(output->stdout_text);
}

error::Result<ordered_json, NativeError> ZRPSimctl::simulatorWithUDID(std::string_view udid) const {
  auto list = listSimulatorsWithError();
  if (!list.ok()) return list.error();
  for (auto& record : *list)
    if (record["udid"] == udid) return std::move(record);
  return simctl_error(3, "Unknown simulator " + std::string(udid));
}

}  // namespace kelmora::native::simctl
