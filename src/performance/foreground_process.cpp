/*
 * Writes the pid unconditionally and adds each optional name only when it is set, so a reader sees
 * a missing key, not null.
 */
#include "performance/foreground_process.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::performance {

nlohmann::json foreground_process_value(const ForegroundProcess& process) {
  nlohmann::json out = {{"processIdentifier", process.process_identifier}};
  if (process.bundle_identifier) out["bundleIdentifier"] = *process.bundle_identifier;
  if (process.app_name) out["appName"] = *process.app_name;
  return out;
}

}  // namespace kelmora::performance
