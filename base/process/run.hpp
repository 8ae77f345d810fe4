#pragma once
// Runs a program without a shell and captures its output.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace kelmora::process {

struct Output {
  int status = -1;        //!< exit status, or 128 + signal number
  std::string stdout_text;
  std::string stderr_text;
  int signal = 0;  //!< the signal that ended the child, 0 when it exited
  bool core_dumped = false;
  bool success() const { return status == 0; }
};

struct RunOptions {
  std::optional<std::string> stdin_text;          //!< written to the child's standard input
  //! The child is killed and reaped when it passes; a limit too large for the clock is none.
  std::optional<std::chrono::milliseconds> timeout;
  //! The child leads a process group of its own, and a time-out kills the whole group (so
  //! nothing it started outlives the run).
  bool own_process_group = false;
  //! The most the child may write on both streams together; past it the child (and its
  //! group, with `own_process_group`) is killed and reaped at once. None: no limit.
  std::optional<std::size_t> output_limit = std::nullopt;
  //! Settings changed in the child's environment (an override without a value removes one).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
  //! A `program` without "/" is looked up on the search path (as `SpawnOptions::search_path`).
  bool search_path = false;
};

//! What a run with a time limit gave: the child's exit, or the limit passing, after which the
//! child was killed and reaped; `output` then holds what it wrote until then.
struct BoundedOutput {
  Output output;
  bool timed_out = false;
  //! The child wrote more than the output limit: killed and reaped, `output` holds what was
  //! read up to the limit.
  bool output_cut = false;
  //! The errno of a failed write of `RunOptions::stdin_text` (EPIPE: the child closed its
  //! input or ended before taking all of it); 0 when it was all written. The rest of the
  //! input is dropped and the run goes on to the child's end.
  int stdin_error = 0;
};

//! Spawns `program` (a path, or a name with `search_path`) with `args` (argv[1..]) and the
//! environment of the settings store, waits for it and returns what it wrote. Standard input
//! that the child closes or leaves unread when it exits is dropped without a SIGPIPE for the
//! caller. Fails when it cannot be started or when the time limit passes.
error::Result<Output> run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

//! `run`, reporting a time-out as a result rather than a failure. The limit also holds for a
//! child that closes its output and goes on running. Fails only when the child cannot be
//! started.
error::Result<BoundedOutput> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                         const RunOptions& options = {});

}  // namespace kelmora::process
