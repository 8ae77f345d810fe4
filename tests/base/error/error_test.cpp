/*
 * Tests the error that gathers context as it travels outward: each context() call puts a new
 * message in front of the chain. The chain is then read in three ways, as the outermost message,
 * as one line joined by colons, and as a multi-line report that lists the causes. System errors
 * feed the same chain with the text and number of an errno value.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kelmora::error {
namespace {

TEST(ErrorChain, ContextGoesOutermostFirst) {
  Error inner("connection refused");
  Error outer = inner.context("connect to 127.0.0.1:9").context("start the service");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"start the service", "connect to 127.0.0.1:9", "connection refused"}));
  EXPECT_EQ(outer.message(), "start the service");
  EXPECT_EQ(outer.to_string(), "start the service: connect to 127.0.0.1:9: connection refused");
  // Wrapping a copy leaves the original as it was.
  EXPECT_EQ(inner.chain(), (std::vector<std::string>{"connection refused"}));
}

TEST(ErrorChain, Report) {
  struct Case {
    // A single cause is printed without a number; from two causes on they are numbered from 0,
    // starting with the one nearest the top.
    std::vector<std::string> chain;  // innermost first, as the contexts are added
    std::string report;
  };
  const Case cases[] = {
      {{"alone"}, "Error: alone\n"},
      {{"the cause", "the outer"}, "Error: the outer\n\nCaused by:\n    the cause\n"},
      {{"root", "middle", "top"}, "Error: top\n\nCaused by:\n    0: middle\n    1: root\n"},
      // Continuation lines of a message line up with its first line.
      {{"line one\nline two"}, "Error: line one\n       line two\n"},
      {{"cause one\ncause two", "top"}, "Error: top\n\nCaused by:\n    cause one\n    cause two\n"},
      {{"root\nmore", "middle", "top"}, "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       more\n"},
  };
  for (const auto& c : cases) {
    Error e(c.chain.front());
    // Starts at 1 because the first entry is already the error itself; the last entry ends up
    // outermost.
    for (std::size_t i = 1; i < c.chain.size(); ++i) e = std::move(e).context(c.chain[i]);
    EXPECT_EQ(e.report(), c.report) << e.to_string();
  }
}

TEST(ErrorChain, ReportNumbersElevenCausesInOneColumn) {
  Error e("cause 10");
  // Counts down because each context goes in front: "cause 0" is added last of the causes and so
  // stands directly below "top".
  for (int i = 9; i >= 0; --i) e = std::move(e).context("cause " + std::to_string(i));
  e = std::move(e).context("top");
  std::string report = e.report();
  EXPECT_NE(report.find("\n    0: cause 0\n"), std::string::npos) << report;
  // One space fewer than for cause 0, since numbers are right-aligned and 10 takes two digits.
  EXPECT_NE(report.find("\n   10: cause 10\n"), std::string::npos) << report;
}

TEST(ErrorChain, SystemErrorNamesTheReasonAndTheCode) {
  // The code in brackets is the errno number, which is 2 for ENOENT on Linux.
  EXPECT_EQ(system_error(ENOENT).to_string(), std::string(std::strerror(ENOENT)) + " (os error 2)");
  Error with_context = system_error(EACCES, "open /etc/shadow");
  EXPECT_EQ(with_context.chain().size(), 2u);
  EXPECT_EQ(with_context.message(), "open /etc/shadow");
  EXPECT_EQ(with_context.chain()[1], std::string(std::strerror(EACCES)) + " (os error 13)");
}

}  // namespace
}  // namespace kelmora::error
