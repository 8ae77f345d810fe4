#pragma once
// The pieces of the local DevTools discovery that need no I/O: the seed ports, the listener
// lines of `lsof`, which listed pages are Metro pages of which simulator, and the targets and
// warnings built from the target lists of all candidate ports.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devtools/targets.hpp"
#include "error/result.hpp"

namespace kelmora::devtools {

//! Metro's, Expo's and the usual DevTools ports.
inline constexpr std::array<std::uint16_t, 15> kSeedDevToolsPorts = {8081, 8082, 8083, 19000, 19001, 19002, 9222, 9223,
                                                                     9224, 9225, 9226, 9227, 9228, 9229, 9230};

//! The listening TCP ports of `lsof -nP -iTCP -sTCP:LISTEN` output (its first line is the
//! header) whose line names a DevTools-capable program, without duplicates, ascending.
std::vector<std::uint16_t> parse_lsof_devtools_ports(std::string_view text);

//! Whether a listed page is a React Native page: a "reactNative" key, a front end under
//! "/debugger-frontend/", a socket under "/inspector/debug", or "react native" in its description.
bool is_react_native_metro_target(const nlohmann::json& record);

//! Trimmed, without one leading "KelMora ", ASCII lower-cased.
std::string normalized_device_name(std::string_view text);

//! A Metro page without "deviceName" matches every simulator; otherwise its normalized name
//! must equal that of the simulator's name or of its device type name.
bool metro_target_matches_simulator(const nlohmann::json& record, const std::optional<std::string>& simulator_name,
                                    const std::optional<std::string>& device_type_name);

//! Who asks, for whom.
struct ExternalTargetQuery {
  std::optional<std::string> origin;
  std::optional<std::string> access_token;
  std::optional<std::string> simulator_name;
  std::optional<std::string> device_type_name;
  std::string udid;
};

struct ExternalDevToolsTargets {
  std::vector<ChromeDevToolsTarget> targets;
  std::vector<std::string> warnings;

  bool operator==(const ExternalDevToolsTargets&) const = default;
};

//! What one candidate port gave: its target list or why there is none; none when it did not
//! answer within the discovery's deadline.
using PortAnswer = std::optional<error::Result<nlohmann::json, std::string>>;

//! The targets of every port in ascending order (per port its simulator's Metro pages first,
//! then its other pages; a target id is listed once), with a warning for each port that gave
//! no list, for Metro ports whose pages all belong to other simulators, and one naming the
//! ports that did not answer in time.
ExternalDevToolsTargets external_targets_from_answers(const ExternalTargetQuery& query,
                                                      const std::map<std::uint16_t, PortAnswer>& answers);

//! "DevTools endpoints on 127.0.0.1 did not answer in time: 9230, 19001."
std::string silent_ports_warning(const std::vector<std::uint16_t>& ports);

}  // namespace kelmora::devtools
