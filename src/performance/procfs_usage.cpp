/*
 * Reads stat, status and io under /proc for a pid and turns them into one usage record. File
 * access is kept apart from parsing, so resource_usage_from_texts works on plain strings. The
 * result is all or nothing: a file or number that cannot be read gives none, except for swap,
 * which counts as 0. The three files are read one after another, so the values are not from a
 * single instant.
 */
#include "performance/procfs_usage.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "performance/registry.hpp"
#include "performance/text.hpp"
#include "text/decimal.hpp"

namespace kelmora::performance {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::uint64_t> number(std::string_view word) {
  const auto value = text::parse_decimal<std::uint64_t>(word);
  if (!value.ok()) return std::nullopt;
  return value.value;
}

// The fields of `stat` after the command name, whose parentheses may hold anything.
std::vector<std::string_view> stat_fields(std::string_view stat) {
  // The last ")" ends the name even when the name holds one: "12 (a) b) S 1" yields "S" and "1".
  // The views point into stat, which must outlive them.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return words(stat.substr(close + 1));
}

// The number after "Key:" in a "Key: value [kB]" text; kB values in bytes.
std::optional<std::uint64_t> keyed(std::string_view text, std::string_view key, bool kib) {
  std::size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline ends at the text's end.
    const auto end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The key must start the line and be followed by a colon, so "write_bytes" does not pick up
    // "cancelled_write_bytes".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    const auto cells = words(line.substr(key.size() + 1));
    if (cells.empty()) return std::nullopt;
    auto value = number(cells[0]);
    // The kernel's kB here means 1024 bytes.
    if (value && kib) *value *= 1024;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ResourceUsage> resource_usage_from_texts(std::string_view stat, std::string_view status, std::string_view io,
                                                       long ticks_per_second) {
  // utime and stime are fields 14 and 15; the list starts at field 3 (state).
  const auto fields = stat_fields(stat);
  // Field n is at index n - 3, so field 15 needs 13 entries. sysconf gives -1 on failure, and a
  // zero rate would divide by zero below.
  if (fields.size() < 13 || ticks_per_second <= 0) return std::nullopt;
  const auto utime = number(fields[11]), stime = number(fields[12]);
  const auto rss = keyed(status, "VmRSS", true), anon = keyed(status, "RssAnon", true);
  const auto hwm = keyed(status, "VmHWM", true);
  const auto swap = keyed(status, "VmSwap", true).value_or(0);
  const auto read = keyed(io, "read_bytes", false), written = keyed(io, "write_bytes", false);
  if (!utime || !stime || !rss || !anon || !hwm || !read || !written) return std::nullopt;
  const auto nanos = [ticks_per_second](std::uint64_t ticks) {
    const auto per = static_cast<std::uint64_t>(ticks_per_second);
    // Whole seconds and the remainder are scaled apart, since ticks * 1000000000 could overflow 64
    // bits. At 100 ticks per second, 250 ticks give 2000000000 + 50 * 1000000000 / 100 =
    // 2500000000.
    return ticks / per * 1000000000ull + ticks % per * 1000000000ull / per;
  };
  ResourceUsage usage;
  usage.user_time_nanos = nanos(*utime);
  usage.system_time_nanos = nanos(*stime);
  usage.resident_bytes = *rss;
  usage.footprint_bytes = *anon + swap;
  usage.lifetime_max_footprint_bytes = *hwm;
  usage.disk_read_bytes = *read;
  usage.disk_written_bytes = *written;
  return usage;
}

std::optional<ResourceUsage> procfs_resource_usage(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  const auto stat = read_file(dir + "stat"), status = read_file(dir + "status"), io = read_file(dir + "io");
  if (!stat || !status || !io) return std::nullopt;
  return resource_usage_from_texts(*stat, *status, *io, ::sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> procfs_start_time(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto fields = stat_fields(*stat);
  // Field 22 is at index 19, so 20 entries are needed.
  if (fields.size() < 20) return std::nullopt;
  return number(fields[19]);
}

ProcessProbes ProcessProbes::procfs() { return {procfs_resource_usage, procfs_start_time}; }

}  // namespace kelmora::performance
