#pragma once
// The one place that starts child processes: no shell, no PATH search, the environment of the
// settings store, and no descriptor beyond the three standard ones inherited.
#include <spawn.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace kelmora::process {

//! Starts `program` with `args` (argv[1..]); `setup` adds the standard-stream file actions.
//! The error is the bare system error of the start.
error::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(posix_spawn_file_actions_t*)>& setup);

}  // namespace kelmora::process
