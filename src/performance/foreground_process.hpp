#pragma once
// The app in front of a simulator as the state, process and performance answers write it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::performance {

struct ForegroundProcess {
  std::int64_t process_identifier = 0;
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> app_name;

  bool operator==(const ForegroundProcess&) const = default;
};

//! "processIdentifier", "bundleIdentifier", "appName" (keys sorted as in every free-form
//! answer); an absent field is left out.
nlohmann::json foreground_process_value(const ForegroundProcess& process);

}  // namespace kelmora::performance
