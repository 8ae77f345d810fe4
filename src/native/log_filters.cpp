/*
 * Decides whether a log entry passes a client's filters and prunes lists with that test. The
 * level, process and query parts must all pass; within the levels, and within the processes, one
 * matching word is enough. An empty part lets the entry through.
 */
#include "native/log_filters.hpp"

#include <algorithm>
#include <string_view>

#include "native/unicode_lower.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::bridge {
namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// "default" itself contains "fault": a fault is only an occurrence outside the word "default".
bool names_fault(std::string_view level) {
  // For "default", "fault" is found at 2 with "de" before it, the search resumes at 3 and the
  // answer is false. For "fault" the position is 0, and `at < 2` answers before `at - 2` could
  // wrap round.
  for (auto at = level.find("fault"); at != std::string_view::npos; at = level.find("fault", at + 1)) {
    if (at < 2 || level.substr(at - 2, 2) != "de") return true;
  }
  return false;
}

bool level_word_passes(std::string_view word, std::string_view level) {
  if (word == "debug") return contains(level, "debug");
  if (word == "info") return contains(level, "info");
  if (word == "error") return contains(level, "error") || names_fault(level);
  if (word == "default")
    return !contains(level, "error") && !names_fault(level) && !contains(level, "debug") && !contains(level, "info");
  // Since one passing word is enough, an unknown word lifts the level restriction even beside
  // "error".
  return true;
}

bool level_passes(const LogEntry& entry, const LogFilters& filters) {
  if (filters.levels.empty()) return true;
  const auto level = unicode_lower(entry.level);
  return std::any_of(filters.levels.begin(), filters.levels.end(),
                     [&](const std::string& word) { return level_word_passes(word, level); });
}

bool process_passes(const LogEntry& entry, const LogFilters& filters) {
  if (filters.processes.empty()) return true;
  return std::any_of(filters.processes.begin(), filters.processes.end(),
                     [&](const std::string& name) { return text::equals_ignoring_ascii_case(entry.process, name); });
}

bool query_passes(const LogEntry& entry, const LogFilters& filters) {
  if (filters.query.empty()) return true;
  // The joined text lets a query run across fields: process "Safari" and message "Loaded" match
  // "safari load".
  std::string searched = entry.process;
  for (const std::string* part : {&entry.message, &entry.subsystem, &entry.category, &entry.level}) {
    searched += ' ';
    searched += *part;
  }
  return contains(unicode_lower(searched), filters.query);
}

}  // namespace

bool log_entry_matches(const LogEntry& entry, const LogFilters& filters) {
  return level_passes(entry, filters) && process_passes(entry, filters) && query_passes(entry, filters);
}

void filter_log_entries(std::vector<LogEntry>& entries, const LogFilters& filters) {
  std::erase_if(entries, [&](const LogEntry& entry) { return !log_entry_matches(entry, filters); });
}

}  // namespace kelmora::native::bridge
