/*
 * Reads the native log list and writes single entries back out as JSON. read_log_entries unwraps
 * the envelope and returns just its entries; write_log_entry handles one entry at a time, so a
 * caller that wants a list puts it together itself.
 */
#include "native/log_entry.hpp"

#include <nlohmann/json.hpp>

#include "json/schema.hpp"

namespace kelmora::native::bridge {

// The keys here are repeated in write_log_entry; a change to one list needs the same change in the
// other.
static const json::Struct<LogEntry>& json_schema(json::Tag<LogEntry>) {
  static const auto schema = json::Struct<LogEntry>("LogEntry")
                                 .required("timestamp", &LogEntry::timestamp)
                                 .required("level", &LogEntry::level)
                                 .required("process", &LogEntry::process)
                                 .required("pid", &LogEntry::pid)
                                 .required("subsystem", &LogEntry::subsystem)
                                 .required("category", &LogEntry::category)
                                 .required("message", &LogEntry::message);
  return schema;
}

static const json::Struct<LogsEnvelope>& json_schema(json::Tag<LogsEnvelope>) {
  static const auto schema = json::Struct<LogsEnvelope>("LogsEnvelope").required("entries", &LogsEnvelope::entries);
  return schema;
}

error::AppResult<std::vector<LogEntry>> read_log_entries(std::string_view text) {
  auto envelope = json::read<LogsEnvelope>(text);
  if (!envelope.ok()) return error::AppError::internal(envelope.error().message);
  // Moves the vector out of the local envelope, so the entries are not copied.
  return std::move(envelope->entries);
}

nlohmann::json write_log_entry(const LogEntry& e) {
  return {
      {"timestamp", e.timestamp}, {"level", e.level},       {"process", e.process}, {"pid", e.pid.get()},
      {"subsystem", e.subsystem}, {"category", e.category}, {"message", e.message},
  };
}

}  // namespace kelmora::native::bridge
