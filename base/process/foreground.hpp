#pragma once
// Running a program in the foreground of the command line: it shares the caller's process
// group, terminal and standard output and error, and the caller waits for it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace kelmora::process {

struct ForegroundOptions {
  //! Standard input from /dev/null instead of the caller's.
  bool null_stdin = false;
  //! Settings changed in the child's environment (an override without a value removes one).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
};

//! Starts `program` (a path) with `args` and waits for it; the raw wait status. The error is
//! the bare system error of the start.
error::Result<int> run_foreground(const std::string& program, const std::vector<std::string>& args,
                                  const ForegroundOptions& options = {});

//! A wait status in the system's standard form: "exit status: 3", "signal: 15 (SIGTERM)",
//! "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);

}  // namespace kelmora::process
