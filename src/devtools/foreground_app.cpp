/*
 * Builds the JSON in an ordered object, so keys keep their insertion order, and an unset optional
 * leaves no key at all.
 */
#include "devtools/foreground_app.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::devtools {

nlohmann::ordered_json foreground_app_json(const ForegroundApp& app) {
  nlohmann::ordered_json out = {{"processIdentifier", app.process_identifier}};
  if (app.bundle_identifier) out["bundleIdentifier"] = *app.bundle_identifier;
  if (app.app_name) out["appName"] = *app.app_name;
  return out;
}

}  // namespace kelmora::devtools
