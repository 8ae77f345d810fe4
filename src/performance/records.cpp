/*
 * Converts the performance records to JSON, with the snapshot conversion calling the ones for its
 * processes, samples and hang state. Two rules for absent values are in use: a sample or hang
 * status writes null so that its keys stay the same, while a process or snapshot leaves the key
 * out. Keys are sorted by the JSON type, so the order written here does not show in the output.
 */
#include "performance/records.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::performance {
namespace {

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  // Tests whether a value is set, not what it is, so a measured 0 stays a number and null means no
  // reading.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A float as a JSON number; a value that is not finite as null (the writer does so too).
nlohmann::json number_or_null(const std::optional<double>& value) { return value ? nlohmann::json(*value) : nullptr; }

}  // namespace

nlohmann::json to_json(const PerformanceProcess& process) {
  // A list whose elements are pairs starting with a string becomes an object; an element of
  // another form would turn the whole list into an array.
  nlohmann::json out = {
      {"pid", process.pid},         {"parentPid", process.parent_pid}, {"process", process.process},
      {"role", process.role},       {"state", process.state},          {"command", process.command},
      {"isForeground", process.is_foreground},
  };
  // These two keys appear only for a process whose bundle or foreground record supplied a name.
  if (process.app_name) out["appName"] = *process.app_name;
  if (process.bundle_identifier) out["bundleIdentifier"] = *process.bundle_identifier;
  return out;
}

nlohmann::json to_json(const HangStatus& hang) {
  return {{"state", hang.state}, {"staleMs", or_null(hang.stale_ms)}, {"reason", hang.reason}};
}

nlohmann::json to_json(const PerformanceSample& sample) {
  return {
      {"pid", sample.pid},
      {"timestampMs", sample.timestamp_ms},
      {"cpuPercent", sample.cpu_percent},
      {"memoryResidentBytes", or_null(sample.memory_resident_bytes)},
      {"memoryFootprintBytes", or_null(sample.memory_footprint_bytes)},
      {"memoryPeakFootprintBytes", or_null(sample.memory_peak_footprint_bytes)},
      {"diskReadBytes", or_null(sample.disk_read_bytes)},
      {"diskWriteBytes", or_null(sample.disk_write_bytes)},
      {"diskReadBytesPerSecond", number_or_null(sample.disk_read_bytes_per_second)},
      {"diskWriteBytesPerSecond", number_or_null(sample.disk_write_bytes_per_second)},
      {"networkReceivedBytes", or_null(sample.network_received_bytes)},
      {"networkSentBytes", or_null(sample.network_sent_bytes)},
      {"networkReceivedBytesPerSecond", number_or_null(sample.network_received_bytes_per_second)},
      {"networkSentBytesPerSecond", number_or_null(sample.network_sent_bytes_per_second)},
      {"networkConnectionCount", or_null(sample.network_connection_count)},
      {"networkEstablishedConnectionCount", or_null(sample.network_established_connection_count)},
      {"networkEndpoints", sample.network_endpoints},
      {"hang", to_json(sample.hang)},
  };
}

nlohmann::json to_json(const SimulatorPerformanceSnapshot& snapshot) {
  // Made as an array from the start because a default JSON value is null; an empty list must come
  // out as [].
  nlohmann::json processes = nlohmann::json::array();
  for (const auto& process : snapshot.processes) processes.push_back(to_json(process));
  nlohmann::json history = nlohmann::json::array();
  for (const auto& sample : snapshot.history) history.push_back(to_json(sample));
  nlohmann::json out = {
      {"udid", snapshot.udid},
      {"sampledAt", snapshot.sampled_at},
      {"processes", std::move(processes)},
      {"history", std::move(history)},
      {"warnings", snapshot.warnings},
  };
  // Without a selected process, foreground app or current sample the key is missing, so a reader
  // has to test for its presence. The lists above are written even when empty.
  if (snapshot.selected_pid) out["selectedPid"] = *snapshot.selected_pid;
  if (snapshot.foreground_process) out["foregroundProcess"] = foreground_process_value(*snapshot.foreground_process);
  if (snapshot.current) out["current"] = to_json(*snapshot.current);
  return out;
}

nlohmann::json to_json(const StackSampleReport& report) {
  // The "stderr" key carries stderr_text; the report and that text are written in full as held,
  // with "truncated" passed through from the record.
  return {{"pid", report.pid},       {"seconds", report.seconds}, {"sampledAt", report.sampled_at},
          {"report", report.report}, {"stderr", report.stderr_text}, {"truncated", report.truncated}};
}

}  // namespace kelmora::performance
