#pragma once
// The app in front of a simulator: its process, and its bundle identifier and name when known.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::devtools {

struct ForegroundApp {
  std::int64_t process_identifier = 0;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> app_name;

  bool operator==(const ForegroundApp&) const = default;
};

//! {"processIdentifier", "bundleIdentifier", "appName"} in that order; an absent field is left out.
nlohmann::ordered_json foreground_app_json(const ForegroundApp& app);

}  // namespace kelmora::devtools
