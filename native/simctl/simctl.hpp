#pragma once
// The native wrapper of the simulator tool, as far as the input paths need it: the simulator
// list (`xcrun simctl list --json`) and one simulator's record. Records are JSON objects with
// the keys of the service's simulator record, booted simulators first.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native::simctl {

inline constexpr std::string_view kSimctlDomain = "KelMora.Simctl";

class ZRPSimctl {
 public:
  //! Runs "/usr/bin/xcrun simctl list --json". Errors: code 1 with the tool's standard error
  //! (or "simctl list failed"), code 2 "Unable to parse simctl JSON output.".
  error::Result<std::vector<nlohmann::ordered_json>, NativeError> listSimulatorsWithError() const;
  //! The first record whose "udid" equals `udid` exactly; code 3 "Unknown simulator <udid>".
  error::Result<nlohmann::ordered_json, NativeError> simulatorWithUDID(std::string_view udid) const;
};

//! The list's records from the tool's output text (the reading and ordering of the list).
error::Result<std::vector<nlohmann::ordered_json>, NativeError> simulator_records_from_list(std::string_view output);

//! A runtime's display name from its "runtimes" entry and identifier.
std::string ZRPRuntimeDisplayName(const nlohmann::json& runtime, std::string_view identifier);

//! Foundation's localized standard order: case-insensitive, digit runs compared as numbers.
int localized_standard_compare(std::string_view a, std::string_view b);

}  // namespace kelmora::native::simctl
