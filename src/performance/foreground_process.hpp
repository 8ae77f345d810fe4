#pragma once
// The app in front of a simulator as the state, process and performance answers write it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kelmora::performance {

struct ForegroundProcess {
  std::int64_t process_identifier = 0;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> app_name;

  bool operator==(const ForegroundProcess&) const = default;
};

//! "processIdentifier", "bundleIdentifier", "appName" (keys sorted as in every free-form
//! answer); an absent field is left out.
inline nlohmann::json foreground_process_value(const ForegroundProcess& process) {
  nlohmann::json out = {{"processIdentifier", process.process_identifier}};
  if (process.bundle_identifier) out["bundleIdentifier"] = *process.bundle_identifier;
  if (process.app_name) out["appName"] = *process.app_name;
  return out;
}

}  // namespace kelmora::performance
