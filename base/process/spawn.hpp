#pragma once
// The one place that starts child processes: no shell, a PATH search only when asked for, the
// environment of the settings store, and no descriptor beyond those the caller places inherited.
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace kelmora::process {

struct SpawnOptions {
  //! Adds the file actions that place the child's standard streams (and any descriptor it is
  //! given beyond them).
  std::function<void(posix_spawn_file_actions_t*)> setup;
  //! Descriptors from this number up are closed in the child once `setup`'s actions ran.
  int close_from = 3;
  //! The child leads a session of its own: no controlling terminal, and signals to the
  //! caller's process group do not reach it.
  bool new_session = false;
  //! The child leads a process group of its own (so the whole group can be signalled).
  bool new_process_group = false;
  //! The child's argument zero when not empty (else `program`), as a launcher names its program.
  std::string argument_zero = {};
  //! Settings changed in the child's environment (`env::child_environment`'s overrides).
  std::vector<std::pair<std::string, std::optional<std::string>>> environment = {};
  //! A `program` without "/" is looked up on the search path (`paths::find_on_search_path`).
  bool search_path = false;
};

//! Why a start failed: the errno of the failed step (a missing program, a file action's
//! open, ...).
struct SpawnFailure {
  int code = 0;
};

//! Starts `program` (also argument zero unless the options name another) with `args`
//! (argv[1..]). The child starts with no signal blocked and SIGPIPE at its default, whatever
//! the caller blocks or ignores. A program, argument zero or argument holding a NUL byte is
//! refused with EINVAL (it would reach the child cut at the NUL).
error::Result<pid_t, SpawnFailure> spawn(const std::string& program, const std::vector<std::string>& args,
                                         const SpawnOptions& options);

//! Starts `program` with `args`; `setup` adds the standard-stream file actions. The error is
//! the bare system error of the start.
error::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(posix_spawn_file_actions_t*)>& setup);

}  // namespace kelmora::process
