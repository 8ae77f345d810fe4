#pragma once
// Tools run as child processes from asynchronous work: one blocking-pool task per run, no
// shell, output captured, and a time limit at which the child and everything it started are
// killed and reaped. The result goes to a continuation.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process/run.hpp"

namespace kelmora::runtime {

class BlockingPool;

//! How one run ended.
struct ChildRun {
  enum class End { Exited, TimedOut, NotStarted };
  End end = End::NotStarted;
  process::Output output;   //!< Exited: the status and what it wrote
  std::string start_error;  //!< NotStarted: the operating system's reason
};

//! Runs `program` (a path) with `args` on `pool`; `done` gets the outcome on a pool thread (or,
//! when the pool has shut down, on the calling or shutting-down thread, as NotStarted).
void run_child(const std::shared_ptr<BlockingPool>& pool, std::string program, std::vector<std::string> args,
               std::chrono::milliseconds timeout, std::function<void(ChildRun)> done);

}  // namespace kelmora::runtime
