#pragma once
// Tools run as child processes from asynchronous work: one blocking-pool task per run, no
// shell, output captured up to a limit, and a time limit at which the child and everything it started are
// killed and reaped. The result goes to a continuation.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process/run.hpp"

namespace kelmora::runtime {

class BlockingPool;

//! The most a tool may write (both streams together) before it is killed as failed.
inline constexpr std::size_t kChildOutputLimit = std::size_t{4} << 20;

//! How one run ended.
struct ChildRun {
  enum class End { Exited, TimedOut, NotStarted, TooMuchOutput };
  End end = End::NotStarted;
  process::Output output;   //!< Exited: the status and what it wrote
  std::string start_error;  //!< NotStarted: the operating system's reason; TooMuchOutput: the limit
};

//! Runs `program` (a path, or a bare name found on the search path) with `args` on `pool`; `done` gets the outcome on a pool thread (or,
//! when the pool has shut down, on the calling or shutting-down thread, as NotStarted).
void run_child(const std::shared_ptr<BlockingPool>& pool, std::string program, std::vector<std::string> args,
               std::chrono::milliseconds timeout, std::function<void(ChildRun)> done);

using ToolDone = std::function<void(ChildRun)>;
//! Runs one tool with a time-out, as `run_child` does; callers take one so that tests can put
//! scripted tools in its place.
using ToolRunner = std::function<void(std::string program, std::vector<std::string> args,
                                      std::chrono::milliseconds timeout, ToolDone done)>;

}  // namespace kelmora::runtime
