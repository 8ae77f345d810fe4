/*
 * Picks the log entries that look like a process ending and reshapes them for a snapshot. The list
 * is walked from the newest entry back until enough matches are kept, then written out oldest
 * first. A match needs both ownership by the process and a keyword in the entry's text.
 */
#include "performance/log_events.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"

namespace kelmora::performance {
namespace {

// Kept in lower case because the searched text is lowered first; the stem "terminat" finds both
// "terminated" and "termination".
constexpr std::array<std::string_view, 8> kKeywords = {"abort",  "crash",  "exception", "exited",
                                                       "jetsam", "killed", "signal",    "terminat"};
constexpr std::array<const char*, 7> kEntryKeys = {"timestamp", "level", "process", "pid", "subsystem", "category", "message"};

std::string text_of(const nlohmann::json& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

bool termination_event_matches(const nlohmann::json& entry, std::int64_t pid, std::string_view process_name) {
  if (!entry.is_object()) return false;
  const auto entry_pid = entry.find("pid");
  bool belongs = false;
  if (entry_pid != entry.end()) {
    // is_number_integer also holds for unsigned values, so those are tested first; the sign check
    // keeps a negative pid from wrapping into a large match.
    if (entry_pid->is_number_unsigned()) {
      belongs = pid >= 0 && entry_pid->get<std::uint64_t>() == static_cast<std::uint64_t>(pid);
    } else if (entry_pid->is_number_integer()) {
      belongs = entry_pid->get<std::int64_t>() == pid;
    }
  }
  if (!belongs && !process_name.empty()) belongs = text_of(entry, "process") == process_name;
  if (!belongs) return false;
  // The blanks between the fields keep a keyword from forming across two of them.
  const std::string haystack = text::ascii_lower(text_of(entry, "level") + " " + text_of(entry, "subsystem") + " " +
                                                 text_of(entry, "category") + " " + text_of(entry, "message"));
  for (const auto keyword : kKeywords)
    if (haystack.find(keyword) != std::string::npos) return true;
  return false;
}

nlohmann::json termination_events(const std::vector<nlohmann::json>& entries, std::int64_t pid,
                                  std::string_view process_name) {
  std::vector<const nlohmann::json*> kept;
  for (auto entry = entries.rbegin(); entry != entries.rend() && kept.size() < kMaxEvents; ++entry)
    if (termination_event_matches(*entry, pid, process_name)) kept.push_back(&*entry);
  nlohmann::json events = nlohmann::json::array();
  for (auto entry = kept.rbegin(); entry != kept.rend(); ++entry) {
    nlohmann::json event = nlohmann::json::object();
    for (const char* key : kEntryKeys) {
      const auto found = (*entry)->find(key);
      // A missing key becomes null, so the events share one shape.
      event[key] = found != (*entry)->end() ? *found : nlohmann::json(nullptr);
    }
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace kelmora::performance
