#include "metrics/counters.hpp"

#include <chrono>

namespace kelmora::metrics::counters {

double Metrics::wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0.0 : static_cast<double>(ms);
}

void Metrics::apply_retention(double now_ms) {
  std::erase_if(client_reports_, [now_ms](const ClientStreamStats& report) {
    return !report.timestamp_ms || now_ms - *report.timestamp_ms > kClientReportRetentionMs;
  });
}

void Metrics::record_client_stream_stats(ClientStreamStats report) {
  record_client_stream_stats(std::move(report), wall_clock_ms());
}

void Metrics::record_client_stream_stats(ClientStreamStats report, double now_ms) {
  std::lock_guard lock(mutex_);
  apply_retention(now_ms);
  bool replaced = false;
  for (auto& kept : client_reports_) {
    if (kept.client_id == report.client_id && kept.kind == report.kind) {
      kept = std::move(report);
      replaced = true;
      break;
    }
  }
  if (!replaced) client_reports_.push_back(std::move(report));
  while (client_reports_.size() > kMaxClientReports) client_reports_.pop_front();
}

std::vector<ClientStreamStats> Metrics::client_stream_stats_snapshot() {
  return client_stream_stats_snapshot(wall_clock_ms());
}

std::vector<ClientStreamStats> Metrics::client_stream_stats_snapshot(double now_ms) {
  std::lock_guard lock(mutex_);
  apply_retention(now_ms);
  return {client_reports_.begin(), client_reports_.end()};
}

}  // namespace kelmora::metrics::counters
