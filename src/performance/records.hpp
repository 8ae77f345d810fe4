#pragma once
// The records of the performance answers: host process rows, simulator processes, network and
// resource measurements, samples with their hang verdict, snapshots and stack-sample reports.
// Every JSON object is a sorted `nlohmann::json`, so members come out in key order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "performance/foreground_process.hpp"
#include "platform/process_table.hpp"

namespace kelmora::performance {

//! One parsed row of the host process table.
struct PsProcess {
  std::int32_t pid = 0;
  std::int32_t parent_pid = 0;
  std::string state;
  double cpu_percent = 0.0;
  std::optional<std::uint64_t> resident_kib;
  std::string command;

  bool operator==(const PsProcess&) const = default;
};

//! Names read from an app bundle's Info.plist.
struct AppMetadata {
  std::optional<std::string> name;
  std::optional<std::string> bundle_identifier;
};

//! One process of a simulator.
struct PerformanceProcess {
  std::int32_t pid = 0;
  std::int32_t parent_pid = 0;
  std::string process;
  std::string role;  //!< "app", "extension", "web-content" or "helper"
  std::string state;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_identifier;
  std::string command;
  bool is_foreground = false;

  bool operator==(const PerformanceProcess&) const = default;
};

//! The network measurement of one process.
struct NetworkSnapshot {
  std::optional<std::uint64_t> received_bytes;
  std::optional<std::uint64_t> sent_bytes;
  std::vector<std::string> endpoints;  //!< at most 8
  std::uint64_t connection_count = 0;
  std::uint64_t established_connection_count = 0;
};

//! The kernel's resource-usage counters of one process.
using ResourceUsage = platform::ProcessUsage;

//! The measurements of one process in one sampling pass.
struct RawPerformanceSample {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<ResourceUsage> usage;
  std::optional<NetworkSnapshot> network;
  PerformanceProcess process_record;
  double ps_cpu_percent = 0.0;
  //! When the process started (kernel clock ticks since boot); none when it cannot be read.
  //! Together with the pid it names the process, so a reused pid starts afresh.
  std::optional<std::uint64_t> start_time;
};

struct HangStatus {
  std::string state;  //!< "not-selected", "unknown", "busy", "quiet" or "responsive"
  std::optional<std::uint64_t> stale_ms;
  std::string reason;

  bool operator==(const HangStatus&) const = default;
};

struct PerformanceSample {
  std::int32_t pid = 0;
  std::uint64_t timestamp_ms = 0;
  double cpu_percent = 0.0;
  std::optional<std::uint64_t> memory_resident_bytes;
  std::optional<std::uint64_t> memory_footprint_bytes;
  std::optional<std::uint64_t> memory_peak_footprint_bytes;
  std::optional<std::uint64_t> disk_read_bytes;
  std::optional<std::uint64_t> disk_write_bytes;
  std::optional<double> disk_read_bytes_per_second;
  std::optional<double> disk_write_bytes_per_second;
  std::optional<std::uint64_t> network_received_bytes;
  std::optional<std::uint64_t> network_sent_bytes;
  std::optional<double> network_received_bytes_per_second;
  std::optional<double> network_sent_bytes_per_second;
  std::optional<std::uint64_t> network_connection_count;
  std::optional<std::uint64_t> network_established_connection_count;
  std::vector<std::string> network_endpoints;
  HangStatus hang;
};

struct SimulatorPerformanceSnapshot {
  std::string udid;
  std::uint64_t sampled_at = 0;
  std::optional<std::int32_t> selected_pid;
  std::optional<ForegroundProcess> foreground_process;
  std::vector<PerformanceProcess> processes;
  std::optional<PerformanceSample> current;
  std::vector<PerformanceSample> history;
  std::vector<std::string> warnings;
};

struct StackSampleReport {
  std::int32_t pid = 0;
  std::uint64_t seconds = 0;
  std::uint64_t sampled_at = 0;
  std::string report;
  std::string stderr_text;
  bool truncated = false;
};

nlohmann::json to_json(const PerformanceProcess& process);
nlohmann::json to_json(const HangStatus& hang);
nlohmann::json to_json(const PerformanceSample& sample);
nlohmann::json to_json(const SimulatorPerformanceSnapshot& snapshot);
nlohmann::json to_json(const StackSampleReport& report);

}  // namespace kelmora::performance
