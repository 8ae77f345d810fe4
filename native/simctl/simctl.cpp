/*
 * Runs simctl through xcrun and turns its JSON device list into flat, sorted simulator records. A
 * listing goes from the process run through the exit status check and the JSON parse to the record
 * builder, which joins each device with its runtime, device type and pairing. The raw payload can
 * be kept for a short window in process-wide state, so that callers close together share one run.
 * Shutdown and erase use the same runner and status check but leave the kept payload alone.
 */
#include "native/simctl/simctl.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/host_paths.hpp"
#include "text/ascii.hpp"
#include "text/json.hpp"

namespace kelmora::native::simctl {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

NativeError simctl_error(std::int64_t code, std::string text) { return {std::string(kSimctlDomain), code, std::move(text)}; }

// A member of another type counts as missing, so a number or null under the key gives the fallback
// and does not throw.
std::string text_or(const json& object, const char* key, std::string fallback) {
  auto found = object.find(key);
  if (found != object.end() && found->is_string()) return found->get<std::string>();
  return fallback;
}

std::optional<std::string> text_member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found != object.end() && found->is_string()) return found->get<std::string>();
  return std::nullopt;
}

json value_or_null(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() ? *found : json(nullptr);
}

}  // namespace

// Orders text so that digit runs compare as numbers and letters compare without ASCII case. "iOS
// 9.3" comes before "iOS 17.0" because the run "9" is shorter than "17", although '9' is the
// greater character.
int localized_standard_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Leading zeros go, but one digit stays, so "000" becomes "0" and "015" equals "15".
      auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // as text. Nothing is converted to an integer, so a very long run cannot overflow.
      if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
      if (int c = na.compare(nb)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const auto ca = static_cast<unsigned char>(text::ascii_lower(a[i]));
    const auto cb = static_cast<unsigned char>(text::ascii_lower(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One text has run out with no difference found; the one with characters left sorts later, as
  // "iPhone 15 Pro" does after "iPhone 15".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Gives nullopt for null, arrays and objects, so the caller chooses the default for a value with
// no truth meaning.
std::optional<bool> truth_value(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (!value.is_string()) return std::nullopt;
  // The platform's text rule: leading blanks, a sign and zeros skipped, then Y, T or 1-9.
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Nothing is left after the skipping, so "", "0" and "-00" are all false. By contrast " +007"
  // stops at '7' and is true, and "NO" stops at 'N' and is false.
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Accepts the list bare or wrapped in an object under key. Any other shape gives an empty array,
// so callers can loop without checking.
json ZRPArrayPayload(const json& value, const char* key) {
  if (value.is_array()) return value;
  if (value.is_object()) {
    auto found = value.find(key);
    if (found != value.end() && found->is_array()) return *found;
  }
  return json::array();
}

// Tries the listed name, then platform and version, then the identifier itself. A name that merely
// repeats the identifier is refused so that a readable form can be built.
std::string ZRPRuntimeDisplayName(const json& runtime, std::string_view identifier) {
  const std::string name = text_or(runtime, "name", "");
  if (!name.empty() && name != identifier) return name;
  const std::string platform = text_or(runtime, "platform", ""), version = text_or(runtime, "version", "");
  if (!platform.empty() && !version.empty()) return platform + " " + version;
  constexpr std::string_view kPrefix = "com.apple.CoreSimulator.SimRuntime.";
  std::string_view rest = identifier;
  if (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  for (std::string_view word : {"iOS", "watchOS", "tvOS", "visionOS", "xrOS"}) {
    // The length test comes first so that the index after the word is in range. The dash must
    // follow the word directly, so "iOS-17-2" becomes "iOS 17.2" and other spellings fall through
    // to the whole identifier.
    if (rest.size() > word.size() && rest.starts_with(word) && rest[word.size()] == '-') {
      std::string version_text(rest.substr(word.size() + 1));
      std::replace(version_text.begin(), version_text.end(), '-', '.');
      return std::string(word) + " " + version_text;
    }
  }
  if (!identifier.empty()) return std::string(identifier);
  return "Unknown Runtime";
}


namespace {

//! Elements of `list` that are objects with a non-empty "identifier", keyed by it; later
//! elements replace earlier ones.
std::map<std::string, json, std::less<>> index_by_identifier(const json& list) {
  // The table holds copies of the items, so it may outlive the temporary list it was built from.
  std::map<std::string, json, std::less<>> table;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto identifier = text_member(item, "identifier");
    if (identifier && !identifier->empty()) table[*identifier] = item;
  }
  return table;
}

//! The pair fields of every paired UDID; a later pair naming the same UDID replaces the entry.
std::map<std::string, ordered_json, std::less<>> pair_table(const json& pairs) {
  std::map<std::string, ordered_json, std::less<>> table;
  if (!pairs.is_object()) return table;
  const json empty = json::object();
  for (const auto& [pair_id, pair] : pairs.items()) {
    if (!pair.is_object()) continue;
    // The object check guards against null or missing members; the shared empty object then gives
    // an empty UDID and the pair is dropped below.
    const json& phone = pair.contains("phone") && pair["phone"].is_object() ? pair["phone"] : empty;
    const json& watch = pair.contains("watch") && pair["watch"].is_object() ? pair["watch"] : empty;
    const std::string phone_udid = text_or(phone, "udid", ""), watch_udid = text_or(watch, "udid", "");
    // Both ends are needed, since each entry points at the other device. Dropping empty UDIDs also
    // keeps devices without a UDID from matching a pair later.
    if (phone_udid.empty() || watch_udid.empty()) continue;
    const std::string state = text_or(pair, "state", ""), phone_name = text_or(phone, "name", ""),
                      watch_name = text_or(watch, "name", "");
    const std::string id = pair_id;  // lambdas may not capture structured bindings in clang 14
    auto fields = [&](const char* udid_key, const std::string& other_udid, const char* name_key,
                      const std::string& other_name) {
      ordered_json entry;
      entry[udid_key] = other_udid;
      if (!other_name.empty()) entry[name_key] = other_name;
      if (!id.empty()) entry["devicePairIdentifier"] = id;
      if (!state.empty()) entry["devicePairState"] = state;
      return entry;
    };
    // Each pair is entered twice, once from each side: for phone P and watch W, P's entry carries
    // pairedWatchUDID W and W's entry carries pairedPhoneUDID P.
    table[phone_udid] = fields("pairedWatchUDID", watch_udid, "pairedWatchName", watch_name);
    table[watch_udid] = fields("pairedPhoneUDID", phone_udid, "pairedPhoneName", phone_name);
  }
  return table;
}

}  // namespace

// The root must be an object, because json::value throws on other types; parse_payload ensures
// this for text input. Missing or misshapen sections only leave their fields at defaults, and a
// missing devices section gives no records.
Records simulator_records_from_payload(const json& root) {
  const json empty = json::object();
  const auto types = index_by_identifier(ZRPArrayPayload(root.value("devicetypes", json()), "devicetypes"));
  const auto runtimes = index_by_identifier(ZRPArrayPayload(root.value("runtimes", json()), "runtimes"));
  const auto pairs = pair_table(root.value("pairs", json()));
  // On a const json, reading an absent key with operator[] is not allowed, so contains must come
  // first. The reference avoids copying the whole device table.
  const json& devices = root.contains("devices") && root["devices"].is_object() ? root["devices"] : empty;

  // Keeps the sort keys beside the record so that the comparison need not look them up in the JSON
  // each time.
  struct Row {
    ordered_json record;
    bool booted;
    std::string runtime_name, name;
  };
  std::vector<Row> rows;
  for (const auto& [runtime_id, list] : devices.items()) {
    if (!list.is_array()) continue;
    auto runtime = runtimes.find(runtime_id);
    // A device group whose runtime is not listed still gets a name, worked out from its identifier
    // alone.
    const std::string runtime_name = ZRPRuntimeDisplayName(runtime != runtimes.end() ? runtime->second : empty, runtime_id);
    for (const auto& device : list) {
      if (!device.is_object()) continue;
      ordered_json r;
      const std::string name = text_or(device, "name", "Unknown Simulator");
      const std::string state = text_or(device, "state", "Unknown");
      const bool booted = text::equals_ignoring_ascii_case(state, "Booted");
      r["udid"] = text_or(device, "udid", "");
      r["name"] = name;
      r["state"] = state;
      r["isBooted"] = booted ? 1 : 0;
      // A device counts as available unless the payload says otherwise: a missing or null flag
      // gives true, while false, 0 or "NO" gives false.
      r["isAvailable"] = device.contains("isAvailable") ? truth_value(device["isAvailable"]).value_or(true) : true;
      r["lastBootedAt"] = value_or_null(device, "lastBootedAt");
      r["dataPath"] = value_or_null(device, "dataPath");
      r["logPath"] = value_or_null(device, "logPath");
      const std::string type_id = text_or(device, "deviceTypeIdentifier", "");
      r["deviceTypeIdentifier"] = type_id.empty() ? ordered_json(nullptr) : ordered_json(type_id);
      // The device's own name stands in when its type is not listed or the listed type has no
      // name.
      std::string type_name = name;
      if (auto type = types.find(type_id); !type_id.empty() && type != types.end()) {
        if (auto listed = text_member(type->second, "name")) type_name = *listed;
      }
      r["deviceTypeName"] = type_name;
      r["runtimeIdentifier"] = runtime_id;
      r["runtimeName"] = runtime_name;
      if (auto pair = pairs.find(r["udid"].get<std::string>()); pair != pairs.end()) {
        // Pair fields only fill gaps and never replace a field already set from the device.
        for (const auto& [key, value] : pair->second.items())
          if (!r.contains(key)) r[key] = value;
      }
      rows.push_back({std::move(r), booted, runtime_name, name});
    }
  }
  // Booted devices come first, then runtimes in descending order, then names in ascending order.
  // So "iOS 17.2" stands before "iOS 9.3", and within it "iPhone 8" before "iPhone 15". The stable
  // sort keeps full ties in payload order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.booted != b.booted) return a.booted;
    if (int c = localized_standard_compare(a.runtime_name, b.runtime_name)) return c > 0;
    return localized_standard_compare(a.name, b.name) < 0;
  });
  Records out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.record));
  return out;
}

namespace {

// Malformed text gets a Cocoa domain error with the parser's message, while valid JSON whose root
// is not an object gets kListParse. Success therefore promises an object root.
error::Result<json, NativeError> parse_payload(std::string_view output) {
  json root;
  try {
    root = kelmora::json::parse_nlohmann(output);
  } catch (const json::parse_error& e) {
    return NativeError{"NSCocoaErrorDomain", 3840, std::string("The data couldn't be read because it isn't in the correct format. (") + e.what() + ")"};
  }
  if (!root.is_object()) return simctl_error(codes::kListParse, "Unable to parse simctl JSON output.");
  return root;
}

}  // namespace

error::Result<Records, NativeError> simulator_records_from_list(std::string_view output) {
  auto root = parse_payload(output);
  if (!root.ok()) return root.error();
  return simulator_records_from_payload(*root);
}

error::Result<process::ZRPProcessResult, NativeError> ZRPSimctl::runSimctl(const std::vector<std::string>& arguments,
                                                                           double timeout_sec, int timeout_signal) {
  // xcrun takes the tool's name as its first argument, so "simctl" goes ahead of the caller's
  // arguments.
  std::vector<std::string> full{"simctl"};
  full.insert(full.end(), arguments.begin(), arguments.end());
  return process::ZRPProcessRunner::run(platform::host_path("/usr/bin/xcrun").string(), full, std::nullopt, timeout_sec,
                                        timeout_signal);
}

NativeError ZRPSimctl::errorWithDescription(std::string description, std::int64_t code) {
  return simctl_error(code, std::move(description));
}

// Passes a failure to run through unchanged and turns a non-zero exit status into an error with
// the given code. The tool's own stderr is preferred, and the default message serves only when
// stderr is empty.
error::Result<process::ZRPProcessResult, NativeError> ZRPSimctl::checked(
    error::Result<process::ZRPProcessResult, NativeError> run, std::int64_t code, std::string_view default_message) {
  if (!run.ok()) return std::move(run).error();
  if (run->terminationStatus() != 0) {
    const std::string& text = run->stderrString();
    return simctl_error(code, text.empty() ? std::string(default_message) : text);
  }
  return run;
}

namespace {

struct ListReuse {
  //! Held across a read while reuse is on: a caller that comes meanwhile takes that read, or
  //! gives up at its own time limit.
  std::timed_mutex reading;
  // Guards window, last and read_at. It is held only for short accesses and never during a simctl
  // run, so changing the window does not wait for a running read.
  std::mutex mutex;
  std::chrono::milliseconds window{0};
  std::optional<json> last;
  std::chrono::steady_clock::time_point read_at;
};

// The function-local static is created on first use, and its initialisation is thread-safe.
ListReuse& list_reuse() {
  static ListReuse reuse;
  return reuse;
}

}  // namespace

void ZRPSimctl::reuseListWithin(std::chrono::milliseconds window) {
  auto& reuse = list_reuse();
  std::lock_guard lock(reuse.mutex);
  reuse.window = window;
  // A zero or negative window turns reuse off and drops the kept payload, so turning it on again
  // cannot bring back an old list.
  if (window.count() <= 0) reuse.last.reset();
}

// With reuse off, each call makes its own run and calls may overlap. With reuse on, one caller
// reads at a time, and those who waited look at the kept payload before running anything.
error::Result<json, NativeError> ZRPSimctl::listJSONPayloadWithError(double timeout_sec) {
  auto& reuse = list_reuse();
  bool reusing = false;
  {
    // The flag is copied out and the mutex released before waiting for the reading lock. Keeping
    // it would deadlock, because the reader holding that lock needs this mutex to store its
    // result.
    std::lock_guard lock(reuse.mutex);
    reusing = reuse.window.count() > 0;
  }
  const std::vector<std::string> arguments{"list", "--json"};
  std::unique_lock reading(reuse.reading, std::defer_lock);
  if (reusing) {
    // A limit that is not positive means waiting without end for the read in progress.
    if (!(timeout_sec > 0)) {
      reading.lock();
    } else if (!reading.try_lock_for(std::chrono::duration<double>(timeout_sec))) {
      // What a run of its own would have answered at that limit.
      std::vector<std::string> full{"simctl"};
      full.insert(full.end(), arguments.begin(), arguments.end());
      const auto xcrun = platform::host_path("/usr/bin/xcrun").string();
      return simctl_error(codes::kList, process::ZRPTimeoutDescription(xcrun, full, timeout_sec));
    }
    // Checked only after the reading lock is held, so a caller that waited sees what the previous
    // reader stored. With a 500 ms window, a payload 200 ms old is returned as a copy and one 600
    // ms old leads to a new run. If the previous read failed, it stored nothing new and this
    // caller may run its own.
    std::lock_guard lock(reuse.mutex);
    if (reuse.last && std::chrono::steady_clock::now() - reuse.read_at <= reuse.window) return *reuse.last;
  }
  auto run = checked(runSimctl(arguments, timeout_sec), codes::kList, "simctl list failed");
  if (!run.ok()) return std::move(run).error();
  auto payload = parse_payload(run->stdoutData());
  if (payload.ok()) {
    std::lock_guard lock(reuse.mutex);
    // The window is read again because reuse may have been turned off during the run. Only parsed
    // payloads are kept, so a failure is not handed to later callers.
    if (reuse.window.count() > 0) {
      reuse.last = *payload;
      // The age counts from the end of the read, so the run's own duration does not use up the
      // window.
      reuse.read_at = std::chrono::steady_clock::now();
    }
  }
  return payload;
}

error::Result<Records, NativeError> ZRPSimctl::listSimulatorsWithError(double timeout_sec) const {
  auto root = listJSONPayloadWithError(timeout_sec);
  if (!root.ok()) return std::move(root).error();
  return simulator_records_from_payload(*root);
}

// Goes through the whole list for each lookup and compares the UDID exactly, letter case included.
// A failed listing returns its own error, distinct from kUnknownSimulator.
error::Result<ordered_json, NativeError> ZRPSimctl::simulatorWithUDID(std::string_view udid) const {
  auto list = listSimulatorsWithError();
  if (!list.ok()) return std::move(list).error();
  for (auto& record : *list)
    if (record["udid"] == udid) return std::move(record);
  return simctl_error(codes::kUnknownSimulator, "Unknown simulator " + std::string(udid));
}

error::Result<void, NativeError> ZRPSimctl::shutdownSimulatorWithUDID(const std::string& udid) const {
  auto run = runSimctl({"shutdown", udid});
  if (!run.ok()) return std::move(run).error();
  if (run->terminationStatus() == 0) return {};
  const std::string lower = text::ascii_lower(run->stderrString());
  // A device that is not booted is already in the wanted state, so this refusal counts as success.
  // It is recognised by its message text, lower-cased so that capitals do not matter.
  if (lower.find("shutdown commands can only be sent to booted devices") != std::string::npos) return {};
  // The status is known to be non-zero here, so checked must return an error and reading it is
  // valid.
  auto failed = checked(std::move(run), codes::kShutdown, "Unable to shut down simulator.");
  return std::move(failed).error();
}

error::Result<void, NativeError> ZRPSimctl::eraseSimulatorWithUDID(const std::string& udid) const {
  auto run = checked(runSimctl({"erase", udid}), codes::kErase, "Unable to erase simulator.");
  if (!run.ok()) return std::move(run).error();
  return {};
}

}  // namespace kelmora::native::simctl
