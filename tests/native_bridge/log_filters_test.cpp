/*
 * Checks which log entries pass a filter made of level words, process names and a query. An entry
 * must pass all three parts, and an empty part lets everything through. The three compare
 * differently: levels by words found inside the level text, processes by whole name, and the query
 * by a search across the entry's joined texts. The last test applies the filter to a list in
 * place.
 */
#include "native/log_filters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "native/log_entry.hpp"

namespace kelmora::native::bridge {
namespace {

// Takes the message before subsystem and category, unlike the order of LogEntry's own fields, so
// that cases can leave out the rarer texts.
LogEntry entry(std::string level, std::string process = "SpringBoard", std::string message = "",
               std::string subsystem = "", std::string category = "") {
  return LogEntry{"2024-05-01 10:00:00.000000+0000", std::move(level), std::move(process), 1,
                  std::move(subsystem), std::move(category), std::move(message)};
}

TEST(LogFilters, LevelWords) {
  struct Case {
    std::vector<std::string> levels;
    std::string level;
    bool matches;
  };
  // "error" also covers faults, and "default" covers "Notice" and an empty level. A word outside
  // the four lifts the restriction for the whole list: {"debug", "fault"} lets "Error" through,
  // though "debug" alone would not. Levels are searched for the word, so "Default Fault" passes
  // "error" and a level with an extra letter after "debug" passes "debug".
  const Case cases[] = {
      {{"error"}, "Error", true},
      {{"error"}, "Fault", true},
      {{"error"}, "Default", false},
      {{"error"}, "Info", false},
      {{"error"}, "Debug", false},
      {{"default"}, "Default", true},
      {{"default"}, "Info", false},
      {{"default"}, "Notice", true},
      {{"default"}, "", true},
      {{"default"}, "Fault", false},
      {{"error"}, "DEFAULT", false},  // the "fault" inside "default" is no fault
      {{"error"}, "Default Fault", true},
      {{"info"}, "INFO", true},
      {{"debug", "info"}, "Debug", true},
      {{"debug", "info"}, "Error", false},
      {{"fault"}, "Debug", true},  // not one of the four words: no restriction
      {{"debug", "fault"}, "Error", true},
      {{}, "Anything", true},
      {{"debug"}, "DEBUG\u0130", true},  // compared after full lower-casing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // No processes and an empty query, so the level part alone decides.
    EXPECT_EQ(log_entry_matches(entry(c.level), LogFilters{c.levels, {}, ""}), c.matches);
  }
}

TEST(LogFilters, ProcessesAndQuery) {
  struct Case {
    const char* what;
    LogEntry entry;
    LogFilters filters;
    bool matches;
  };
  // Process names fold ASCII letters alone, so "É" and "é" differ, while the query compares fully
  // lower-cased text. The Greek case needs lower-casing that knows word ends: the last capital
  // sigma has to become the final form used in the query. The "springboard launch" case shows that
  // process and message are joined with one space between them.
  const Case cases[] = {
      {"process ignores ASCII case", entry("Info", "SpringBoard"), {{}, {"springboard"}, ""}, true},
      {"process compares whole names", entry("Info", "SpringBoardExtension"), {{}, {"springboard"}, ""}, false},
      {"any listed process", entry("Info", "backboardd"), {{}, {"springboard", "backboardd"}, ""}, true},
      {"process case folding is ASCII only", entry("Info", "ÉCRAN"), {{}, {"écran"}, ""}, false},
      {"query in message", entry("Info", "p", "User Tapped the button"), {{}, {}, "tap"}, true},
      {"query in category", entry("Info", "p", "", "", "TAP-gesture"), {{}, {}, "tap"}, true},
      {"query in subsystem", entry("Info", "p", "", "com.apple.Touch"), {{}, {}, "apple.touch"}, true},
      {"query in level", entry("Fault", "p"), {{}, {}, "fault"}, true},
      {"query spans process and message", entry("Info", "SpringBoard", "launch app"), {{}, {}, "springboard launch"},
       true},
      {"query absent", entry("Info", "SpringBoard", "launch app"), {{}, {}, "crash"}, false},
      {"query over lower-cased Unicode", entry("Info", "p", "ΟΔΟΣ"), {{}, {}, "οδος"}, true},
      {"all three parts must pass", entry("Error", "SpringBoard", "tap"), {{"error"}, {"other"}, "tap"}, false},
      {"all three parts pass", entry("Error", "SpringBoard", "tap"), {{"error"}, {"springboard"}, "tap"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log_entry_matches(c.entry, c.filters), c.matches);
  }
}

TEST(LogFilters, FilteringKeepsMatchesInOrder) {
  std::vector<LogEntry> entries = {entry("Error", "a"), entry("Info", "b"), entry("Fault", "c"),
                                   entry("Debug", "d"), entry("Error", "e")};
  // Changes the vector it is given. "Fault" stays because the "error" word covers it, which leaves
  // a, c and e in their first order.
  filter_log_entries(entries, LogFilters{{"error"}, {}, ""});
  std::vector<std::string> processes;
  for (const auto& e : entries) processes.push_back(e.process);
  EXPECT_EQ(processes, (std::vector<std::string>{"a", "c", "e"}));

  std::vector<LogEntry> none;
  filter_log_entries(none, LogFilters{{"error"}, {}, ""});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kelmora::native::bridge
