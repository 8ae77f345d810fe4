#pragma once
// Which device a command acts on: the command's own argument, `--device`, the settings
// KELMORA_DEVICE and KELMORA_UDID, the project's default device file (`kelmora use`) or the
// one booted simulator; and the command line's view of the service's simulator list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace kelmora::service_client {

//! Gives the service's base URL when a step needs one (`command_service_url`).
using ServiceUrlSource = std::function<error::Result<std::string>()>;

struct OrvaneSimulatorSelection {
  std::string udid;
  std::string name;
  std::optional<std::string> runtime_name;
  bool is_booted = false;
  bool operator==(const OrvaneSimulatorSelection&) const = default;
};

struct ProjectDeviceSelection {
  std::filesystem::path project_root;
  std::string udid;
  std::optional<std::string> name;
  std::optional<std::string> runtime_name;
  std::uint64_t selected_at = 0;
  bool operator==(const ProjectDeviceSelection&) const = default;
};

//! "android:" followed by anything.
bool is_android_device_id(std::string_view id);
//! Exactly 36 bytes of ASCII hexadecimal digits and "-".
bool is_udid_shaped(std::string_view id);

//! GET /api/simulators (with `refresh=true` when `fresh`: listed afresh, not from the service's
//! cache): the elements with string `udid` and `name`, in the service's order.
error::Result<std::vector<OrvaneSimulatorSelection>> list_orvane_simulators(std::string_view base_url,
                                                                            bool fresh = false);

//! The simulator whose UDID or name equals the trimmed selector (ASCII case ignored), anywhere
//! in the list; else the first whose lower-cased name contains the lower-cased selector.
std::optional<OrvaneSimulatorSelection> match_orvane_simulator(const std::vector<OrvaneSimulatorSelection>& list,
                                                               std::string_view selector);
//! The match in the service's list; on a miss, in a list read afresh once (a device just made).
error::Result<std::optional<OrvaneSimulatorSelection>> select_orvane_simulator(std::string_view base_url,
                                                                               std::string_view selector);

//! SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view message);

//! `<state dir>/default-devices/<16 hex digits>.json` for a project root.
std::filesystem::path project_device_selection_path_for_root(const std::filesystem::path& root);

//! Writes the record (pretty, keys in file order, no final newline); the path written.
error::Result<std::filesystem::path> write_project_device_selection(const ProjectDeviceSelection& selection);

//! "No simulator matched \"<selector>\". Run `kelmora list` to see available UDIDs."
error::Error no_device_matched(std::string_view selector);

//! The record `kelmora use SELECTOR` writes; a name is looked up in the service's list.
error::Result<ProjectDeviceSelection> project_device_selection_for_selector(std::string_view selector,
                                                                            const ServiceUrlSource& service_url);

//! The device id: the command's argument, else `--device` / KELMORA_DEVICE / KELMORA_UDID, else
//! the project's default, else the one booted simulator. An argument or option that is neither an
//! Android id nor UDID-shaped is a name, looked up in the service's list; one that matches no
//! device fails with `no_device_matched`.
error::Result<std::string> resolve_cli_device_udid(const std::optional<std::string>& device_argument,
                                                   const std::optional<std::string>& device_option,
                                                   const ServiceUrlSource& service_url);

}  // namespace kelmora::service_client
