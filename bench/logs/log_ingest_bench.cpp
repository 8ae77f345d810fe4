// The log stream's hot paths: (a) ingestion, device-log lines written into a pipe and read by
// the stream reader (parse and ring push with trim), in lines per second; (b) a snapshot of
// the newest 1,000 entries of a full 5,000-entry ring, unfiltered and with a level, a process
// and a text filter, median and p99 per call.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/goal.hpp"
#include "logs/log_registry.hpp"

namespace {

using namespace kelmora;
using Clock = std::chrono::steady_clock;

// Builds one JSON log line, ending in the newline that separates records. Level, process path and
// process id cycle with n at periods 5, 3 and 7, so the fields vary independently: n = 7 gives
// Debug, backboardd and id 100. The fraction runs from 100000 to 999999 and so keeps six digits.
std::string record_line(int n) {
  static const char* const kLevels[] = {"Default", "Info", "Debug", "Error", "Fault"};
  static const char* const kPaths[] = {"/Applications/Demo.app/Demo", "/usr/libexec/backboardd",
                                       "/System/Library/CoreServices/SpringBoard.app/SpringBoard"};
  return std::string(R"({"timestamp":"2026-12-18 05:00:00.)") + std::to_string(100000 + n % 900000) +
         R"(+0000","machTimestamp":1797656400000000000,"messageType":")" + kLevels[n % 5] +
         R"(","processImagePath":")" + kPaths[n % 3] + R"(","processID":)" + std::to_string(100 + n % 7) +
         R"(,"subsystem":"com.demo.network","category":"requests","eventMessage":"Request )" + std::to_string(n) +
         R"( finished with status 200 after 35 ms","formatString":"%{public}s"})" + "\n";
}

// Takes its own copy because it sorts. v must not be empty; an even count yields the upper of the
// two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void ingest(int lines, int runs) {
  std::string text;
  // The whole input is built before any clock starts, so formatting the lines is not part of the
  // rate.
  for (int i = 0; i < lines; ++i) text += record_line(i);
  std::vector<double> rates;
  for (int run = 0; run < runs; ++run) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    logs::LogStreamState state;
    // No child process is started here: the reader gets just the read end of the pipe.
    logs::LogProcess child{-1, fd::UniqueFd(ends[0])};
    // Writing needs its own thread: a pipe holds far less than the text, so writing it all before
    // reading would block forever. Closing the write end afterwards gives the reader its end of
    // file.
    std::thread writer([&, fd = ends[1]] {
      for (std::size_t at = 0; at < text.size();) {
        // A write may accept less than the 65536 bytes offered, so the position advances by what
        // was taken.
        const ssize_t n = ::write(fd, text.data() + at, std::min<std::size_t>(text.size() - at, 1 << 16));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    const auto began = Clock::now();
    (void)logs::read_log_stream(child, state);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // The thread borrows text by reference and must be joined before its object is destroyed, or
    // the program terminates.
    writer.join();
    rates.push_back(lines / seconds);
  }
  std::printf("ingest: %d lines x %d runs: median %.0f lines/s\n", lines, runs, median(rates));
}

void snapshots(int samples) {
  logs::LogStreamState state;
  // Pushes as many records as the ring can hold; a line that failed to parse would leave it short.
  for (int i = 0; i < static_cast<int>(logs::kRingCapacity); ++i)
    if (auto entry = logs::parse_log_entry(record_line(i))) state.push(std::move(*entry));
  struct Case {
    const char* name;
    logs::LogFilters filters;
  };
  // Error is the level of every fifth record, so 5,000 records hold 1,000 of them, just enough to
  // fill the limit.
  const Case cases[] = {{"unfiltered", {}},
                        {"levels=error", {.levels = {"error"}, .processes = {}, .query = ""}},
                        {"processes=demo", {.levels = {}, .processes = {"demo"}, .query = ""}},
                        {"q=request 4", {.levels = {}, .processes = {}, .query = "request 4"}}};
  for (const auto& c : cases) {
    std::vector<double> us;
    std::size_t answered = 0;
    for (int s = 0; s < samples; ++s) {
      const auto began = Clock::now();
      // The size is kept for the printed count; the ring no longer changes, so the last sample's
      // count speaks for all.
      answered = state.matching(1000, c.filters).size();
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    }
    // The p99 index is rounded to the nearest position: 200 samples give 0.99 * 199 + 0.5 =
    // 197.51, hence index 197.
    std::sort(us.begin(), us.end());
    std::printf("snapshot(limit=1000) %-16s %4zu entries: median %8.1f us  p99 %8.1f us\n", c.name, answered,
                us[us.size() / 2], us[std::min(us.size() - 1, static_cast<std::size_t>(0.99 * (us.size() - 1) + 0.5))]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  ingest(lines, 5);
  snapshots(samples);
  kelmora::bench::no_goals();
  return 0;
}
