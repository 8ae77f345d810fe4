#pragma once
// Runs a program without a shell and captures its output.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace kelmora::process {

struct Output {
  int status = -1;        //!< exit status, or 128 + signal number
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return status == 0; }
};

struct RunOptions {
  std::optional<std::string> stdin_text;          //!< written to the child's standard input
  std::optional<std::chrono::milliseconds> timeout;  //!< the child is killed and reaped when it passes
};

//! Spawns `program` (a path; no PATH search) with `args` (argv[1..]) and the environment of the
//! settings store, waits for it and returns what it wrote. Fails when it cannot be started or
//! when the time limit passes.
error::Result<Output> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace kelmora::process
