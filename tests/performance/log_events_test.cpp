/*
 * Tests the choice of log entries that tell of a process ending: first the match on a single
 * entry, then the filtered and shortened list that is built from many.
 */
#include "performance/log_events.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::performance {
namespace {

// Builds an entry with seven keys. The pid is a JSON value so that wrong types can be passed.
nlohmann::json entry(nlohmann::json pid, std::string process, std::string message, std::string level = "default") {
  return {{"timestamp", "t"}, {"level", level}, {"process", process}, {"pid", pid},
          {"subsystem", ""},  {"category", ""}, {"message", message}};
}

TEST(TerminationEvents, MatchByPidOrNameAndKeyword) {
  struct Case {
    nlohmann::json entry;
    bool matches;
  };
  // Either the pid or the exact, case-sensitive name has to fit, and a keyword has to appear in
  // the message or level. A pid given as text or as a fraction does not fit.
  const std::vector<Case> cases = {
      {entry(42, "Other", "Process Terminated by user"), true},
      {entry(7, "Demo", "demo crashed"), true},
      {entry(7, "demo", "demo crashed"), false},
      {entry(42, "Demo", "user asked to quit"), false},
      {entry("42", "Other", "killed"), false},
      {entry(42.5, "Other", "killed"), false},
      {entry(42, "Other", "boring", "Exception"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(termination_event_matches(c.entry, 42, "Demo"), c.matches) << kelmora::json::dump(c.entry);
  // An empty wanted name does not match an empty process name.
  EXPECT_FALSE(termination_event_matches(entry(7, "", "crash"), 42, ""));
}

TEST(TerminationEvents, KeepTheTwelveNewestOldestFirst) {
  std::vector<nlohmann::json> entries;
  // Of 60 entries the last twelve hold just six matches, so the limit has to apply after
  // filtering. That leaves 18 to 29.
  for (int i = 0; i < 30; ++i) {
    entries.push_back(entry(42, "Demo", "exited " + std::to_string(i)));
    entries.push_back(entry(1, "x", "noise"));
  }
  const auto events = termination_events(entries, 42, "Demo");
  ASSERT_EQ(events.size(), 12u);
  EXPECT_EQ(events.front()["message"], "exited 18");
  EXPECT_EQ(events.back()["message"], "exited 29");
  EXPECT_EQ(events.back().size(), 7u);
}

}  // namespace
}  // namespace kelmora::performance
