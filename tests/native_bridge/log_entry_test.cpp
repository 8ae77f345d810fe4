/*
 * Checks the reading of log entries from a JSON object and the writing of single entries back. The
 * list under "entries" is read whole or not at all: unknown keys are skipped, but a missing,
 * repeated or wrongly typed field fails everything. The process id is the exception in typing, as
 * it is kept as the JSON value that was read.
 */
#include "native/log_entry.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "text/json.hpp"

namespace kelmora::native::bridge {
namespace {

TEST(LogEntries, ReadKeepsPidAsReadAndWritesAllKeys) {
  // The entries give their keys in different orders, and "more" and "extra" are unknown keys;
  // neither may disturb the reading.
  auto list = read_log_entries(R"js({"more": true, "entries": [
      {"timestamp": "t1", "level": "Default", "process": "SpringBoard", "pid": null, "subsystem": "",
       "category": "", "message": "", "extra": [1]},
      {"message": "Tapped", "category": "ui", "subsystem": "com.apple.sb", "pid": 412, "process": "backboardd",
       "level": "Info", "timestamp": "t2"}]})js");
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // A null pid stays null and is written as null below, where a conversion to a number would lose
  // the difference.
  EXPECT_TRUE((*list)[0].pid.get().is_null());
  EXPECT_EQ((*list)[1], (LogEntry{"t2", "Info", "backboardd", 412, "com.apple.sb", "ui", "Tapped"}));

  EXPECT_EQ(kelmora::json::dump(write_log_entry((*list)[0])),
            R"({"category":"","level":"Default","message":"","pid":null,"process":"SpringBoard","subsystem":"",)"
            R"("timestamp":"t1"})");
  EXPECT_EQ(kelmora::json::dump(write_log_entry((*list)[1])),
            R"({"category":"ui","level":"Info","message":"Tapped","pid":412,"process":"backboardd",)"
            R"("subsystem":"com.apple.sb","timestamp":"t2"})");

  auto empty = read_log_entries(R"({"entries": []})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The first case puts a good entry before one without a pid, and still nothing is returned. A pid
// must be present though it may be null, while a null level is refused. Key names are
// case-sensitive, so "Timestamp" does not count as "timestamp".
TEST(LogEntries, ReadFailsWholeList) {
  const std::string good =
      R"({"timestamp": "t", "level": "Info", "process": "p", "pid": 1, "subsystem": "", "category": "", "message": ""})";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // Exact columns count from 1 and point at the last character read: 43 is the closing quote of
  // the second "timestamp", 13 the brace that ends the object without "entries", and 17 the stray
  // x.
  const Case cases[] = {
      {R"({"entries": [)" + good + R"(, {"timestamp": "t", "level": "Info", "process": "p", "subsystem": "",
        "category": "", "message": ""}]})",
       "missing field `pid` at line 2 column "},
      {R"({"entries": [{"timestamp": "t", "timestamp": "u"}]})", "duplicate field `timestamp` at line 1 column 43"},
      {R"({"entries": [{"timestamp": "t", "level": null, "process": "p", "pid": 1, "subsystem": "", "category": "",
        "message": ""}]})",
       "invalid type: null, expected a string at line 1 column "},
      {R"({"entries": [{"Timestamp": "t"}]})", "missing field `timestamp` at line 1 column "},
      {R"({"entries": {}})", "invalid type: map, expected a sequence at line 1 column "},
      {R"({"other": []})", "missing field `entries` at line 1 column 13"},
      {R"({"entries": [], "entries": []})", "duplicate field `entries` at line 1 column "},
      {R"({"entries": []} x)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = read_log_entries(c.text);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().kind(), error::AppError::Kind::Internal);
    EXPECT_EQ(list.error().message().rfind(c.message_start, 0), 0u) << list.error().message();
  }
}

}  // namespace
}  // namespace kelmora::native::bridge
