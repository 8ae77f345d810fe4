/*
 * Reads procfs texts and turns them into a process's path, name, resource usage, start time and
 * identity. Small readers and parsers at the top fetch a file, split `stat` after the command name
 * and look up "Key: value" lines; the public functions combine them. Parsing of usage and start
 * seconds is kept apart from file access, in functions that take the texts as arguments. No state
 * is kept between calls, so each answer reflects the files as they were when read. A missing
 * process or an unparsable field ends in an empty string or none.
 */
#include "platform/process_table.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::platform {
namespace {

// At most one byte more than the longest path, so that a longer first argument shows.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out;
  out.resize(kMaxProcessPath + 1);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A file shorter than the buffer sets the stream's fail state, but `gcount` still tells how many
  // bytes arrived.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Reads until the end of the stream without asking for a size first, since procfs files commonly
// report a size of zero. None means the file could not be opened or read, which stays distinct
// from an empty file.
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
  // The last parenthesis is the one that closes the name, because the name may contain some
  // itself: "7 (a) b) S 1" must yield "S", "1".
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return text::split_unicode_white_space(stat.substr(close + 1));
}

// The number after "Key:" in a "Key: value [kB]" text; kB values in bytes.
std::optional<std::uint64_t> keyed(std::string_view lines, std::string_view key, bool kib) {
  std::size_t at = 0;
  while (at < lines.size()) {
    // A last line without a newline ends at the text's end; `at` then moves past the size and the
    // loop stops.
    const auto end = std::min(lines.find('\n', at), lines.size());
    const std::string_view line = lines.substr(at, end - at);
    at = end + 1;
    // The key must start the line and be followed directly by the colon, so "write_bytes" does not
    // match "cancelled_write_bytes: 5". The length test comes first because it makes
    // `line[key.size()]` a valid index.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    const auto cells = text::split_unicode_white_space(line.substr(key.size() + 1));
    if (cells.empty()) return std::nullopt;
    auto value = number(cells[0]);
    // "VmRSS: 2 kB" becomes 2048.
    if (value && kib) *value *= 1024;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string process_path(std::int64_t pid) {
  if (pid <= 0) return {};
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string arguments = read_small_file(proc + "/cmdline");
  std::string first = arguments.substr(0, arguments.find('\0'));
  // An argument that fills the whole read is 4097 bytes long and fails the size test, so a cut-off
  // path is not returned as if it were complete. Relative names fall through to the link.
  if (!first.empty() && first.front() == '/' && first.size() <= kMaxProcessPath) return first;
  char buffer[kMaxProcessPath];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buffer, sizeof buffer);
  if (n <= 0) return {};
  // `readlink` writes no terminating null, so the length has to come from its result.
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string process_name(std::int64_t pid) {
  if (pid <= 0) return {};
  // The kernel ends `comm` with a newline, which is not part of the name.
  std::string name = read_small_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

std::optional<ProcessUsage> process_usage_from_texts(std::string_view stat, std::string_view status, std::string_view io,
                                                     long ticks_per_second) {
  // utime and stime are fields 14 and 15; the list starts at field 3 (state).
  const auto fields = stat_fields(stat);
  // Index 11 is field 14 and index 12 is field 15, hence at least 13 entries. The tick rate is a
  // divisor below, so zero or less is refused.
  if (fields.size() < 13 || ticks_per_second <= 0) return std::nullopt;
  const auto utime = number(fields[11]), stime = number(fields[12]);
  const auto rss = keyed(status, "VmRSS", true), anon = keyed(status, "RssAnon", true);
  const auto hwm = keyed(status, "VmHWM", true);
  // Swap is the one optional figure: without a VmSwap line it counts as zero, while a gap in the
  // others makes the whole result none.
  const auto swap = keyed(status, "VmSwap", true).value_or(0);
  const auto read = keyed(io, "read_bytes", false), written = keyed(io, "write_bytes", false);
  if (!utime || !stime || !rss || !anon || !hwm || !read || !written) return std::nullopt;
  const auto nanos = [ticks_per_second](std::uint64_t ticks) {
    const auto per = static_cast<std::uint64_t>(ticks_per_second);
    // Whole seconds and the remainder are scaled separately, because ticks times 1e9 would
    // overflow 64 bits from about 18 billion ticks. With 250 ticks at 100 per second: 2 * 1e9 + 50
    // * 1e9 / 100 = 2.5e9.
    return ticks / per * 1000000000ull + ticks % per * 1000000000ull / per;
  };
  ProcessUsage usage;
  usage.user_time_nanos = nanos(*utime);
  usage.system_time_nanos = nanos(*stime);
  usage.resident_bytes = *rss;
  usage.footprint_bytes = *anon + swap;
  usage.lifetime_max_footprint_bytes = *hwm;
  usage.disk_read_bytes = *read;
  usage.disk_written_bytes = *written;
  return usage;
}

std::optional<ProcessUsage> process_usage(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  const auto stat = read_file(dir + "stat"), status = read_file(dir + "status"), io = read_file(dir + "io");
  if (!stat || !status || !io) return std::nullopt;
  // The three files are read one after another, so the figures may lie a moment apart.
  return process_usage_from_texts(*stat, *status, *io, ::sysconf(_SC_CLK_TCK));
}

std::optional<std::uint64_t> process_start_time(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto fields = stat_fields(*stat);
  // Field 22 sits at index 19, since the list starts at field 3.
  if (fields.size() < 20) return std::nullopt;
  return number(fields[19]);
}

std::optional<std::uint64_t> process_start_seconds_from_texts(std::string_view stat, std::string_view system_stat,
                                                              long ticks_per_second) {
  const auto fields = stat_fields(stat);
  if (fields.size() < 20 || ticks_per_second <= 0) return std::nullopt;
  const auto ticks = number(fields[19]);
  std::optional<std::uint64_t> boot;
  std::size_t at = 0;
  // Stops at the first "btime" line that has exactly one parsable number after it.
  while (!boot && at < system_stat.size()) {
    const auto end = std::min(system_stat.find('\n', at), system_stat.size());
    const auto cells = text::split_unicode_white_space(system_stat.substr(at, end - at));
    at = end + 1;
    if (cells.size() == 2 && cells[0] == "btime") boot = number(cells[1]);
  }
  if (!ticks || !boot) return std::nullopt;
  // Integer division drops the fraction: boot at 1000 with 250 ticks at 100 per second gives 1002.
  return *boot + *ticks / static_cast<std::uint64_t>(ticks_per_second);
}

std::optional<ProcessIdentity> process_identity(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  const auto stat = read_file(dir + "stat"), status = read_file(dir + "status");
  const auto system_stat = read_file("/proc/stat"), cmdline = read_file(dir + "cmdline");
  if (!stat || !status || !system_stat || !cmdline || cmdline->empty()) return std::nullopt;
  // Fields from 3 on: state, ppid, pgrp.
  const auto fields = stat_fields(*stat);
  // "Z" is a process that has exited but is not yet reaped, "X" a dead one.
  if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  const auto pgid = number(fields[2]);
  const auto started = process_start_seconds_from_texts(*stat, *system_stat, ::sysconf(_SC_CLK_TCK));
  const auto ticks = fields.size() >= 20 ? number(fields[19]) : std::nullopt;
  // "Uid: real effective saved filesystem".
  std::optional<std::uint64_t> uid;
  for (std::size_t at = 0; !uid && at < status->size();) {
    const auto end = std::min(status->find('\n', at), status->size());
    const std::string_view line = std::string_view(*status).substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    const auto cells = text::split_unicode_white_space(line.substr(4));
    // The "Uid:" prefix is already cut off, so cell 0 is the real user and cell 1 the effective
    // one.
    if (cells.size() >= 2) uid = number(cells[1]);
  }
  if (!pgid || !started || !ticks || !uid) return std::nullopt;
  ProcessIdentity identity;
  identity.uid = static_cast<std::uint32_t>(*uid);
  identity.pgid = static_cast<std::uint32_t>(*pgid);
  identity.started_at = *started;
  identity.start_ticks = *ticks;
  identity.executable = process_path(pid);
  std::string_view rest = *cmdline;
  // Just one terminator is removed, so empty trailing arguments survive: "a", null, null gives "a"
  // and "". `back()` is valid because an empty command line was refused above.
  if (rest.back() == '\0') rest.remove_suffix(1);
  while (true) {
    const auto nul = rest.find('\0');
    identity.arguments.emplace_back(rest.substr(0, nul));
    // Leaving after the append keeps the last argument, which has no null behind it any more.
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return identity;
}

}  // namespace kelmora::platform
