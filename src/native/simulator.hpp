#pragma once
// The simulator inventory as the native layer lists it: one record per simulator, read from
// the list text of `zrp_native_list_simulators` and written for clients, plus the identity text
// and the device-family tests that tell Apple TV and Apple Watch simulators apart.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "json/decoder.hpp"
#include "json/held.hpp"
#include "json/value.hpp"

namespace kelmora::native::bridge {

struct Simulator {
  std::string udid;
  std::string name;
  std::string state;                    //!< the runtime's state word, "Booted" when running
  bool is_booted = false;
  bool is_available = false;
  json::Held last_booted_at;            //!< kept exactly as listed, null included
  json::Held data_path;
  json::Held log_path;
  json::Held device_type_identifier;
  std::string device_type_name;
  json::Held runtime_identifier;
  std::string runtime_name;
  std::optional<std::string> paired_watch_udid;  //!< on a phone paired with a watch
  std::optional<std::string> paired_watch_name;
  std::optional<std::string> paired_phone_udid;  //!< on a watch paired with a phone
  std::optional<std::string> paired_phone_name;
  std::optional<std::string> device_pair_identifier;  //!< on both members of a pair
  std::optional<std::string> device_pair_state;

  bool operator==(const Simulator&) const = default;
};

//! The list text: {"simulators": [...]}, booted simulators first as the native side orders them.
struct SimulatorsEnvelope {
  std::vector<Simulator> simulators;
};

//! The lenient boolean of the list: true/false; the integers 0 and 1; the strings "0", "false",
//! "False", "FALSE", "1", "true", "True", "TRUE". Anything else is a data error recorded in `d`.
bool deserialize_boolish(const json::Value& value, bool& out, json::Decoder& d);

//! Reads the list text, whole or not at all. A failure is `Internal` with the reader's message
//! and position ("missing field `dataPath` at line 1 column 230").
error::AppResult<std::vector<Simulator>> read_simulators(std::string_view text);

//! The client object: the twelve base keys always, the six pair keys only when they hold a text.
nlohmann::json write_simulator(const Simulator& simulator);

//! name, device type name, runtime name, device type identifier and runtime identifier (the
//! last two empty unless they are strings), joined by single spaces, ASCII letters lower-cased.
std::string simulator_metadata_text(const Simulator& simulator);

bool simulator_is_tvos(const Simulator& simulator);
bool simulator_is_watchos(const Simulator& simulator);

}  // namespace kelmora::native::bridge
