// One line per goal of a benchmark: "goal: <what> <= <goal> <unit>: met (<figure> <unit>)".
#pragma once

#include <cstdio>

namespace kelmora::bench {

// `figure` meets an upper bound when it is at most `bound` (below it when `strict`).
inline bool goal_at_most(const char* what, double figure, double bound, const char* unit, bool strict = false) {
  const bool met = strict ? figure < bound : figure <= bound;
  std::printf("goal: %s %s %g%s%s: %s (%.3g%s%s)\n", what, strict ? "<" : "<=", bound, *unit ? " " : "", unit,
              met ? "met" : "missed", figure, *unit ? " " : "", unit);
  return met;
}

// For a benchmark that reports figures only.
inline void no_goals() { std::printf("goals: none set for this benchmark (figures only)\n"); }

}  // namespace kelmora::bench
