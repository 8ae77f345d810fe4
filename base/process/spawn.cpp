/*
 * Turns a program, its arguments and the options into one `posix_spawn` call. File actions and
 * attributes are gathered first, then the environment and argument arrays, and the search path is
 * consulted last. Each checked step returns its error number in a `SpawnFailure`, while
 * `SpawnState` releases what was initialised on every way out. The shorter overload takes only a
 * setup function and converts the failure to a system error.
 */
#include "process/spawn.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "env/settings.hpp"
#include "paths/search_path.hpp"

namespace kelmora::process {
namespace {

// Holds the spawn attributes and file actions for one start.
struct SpawnState {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  // Each flag is set only after its init call succeeded, so the destructor never destroys an
  // uninitialised object.
  bool actions_ready = false, attributes_ready = false;
  ~SpawnState() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

error::Result<pid_t, SpawnFailure> spawn(const std::string& program, const std::vector<std::string>& args,
                                         const SpawnOptions& options) {
  // A C string ends at its first NUL: such an argument would reach the child cut short.
  auto holds_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (holds_nul(program) || holds_nul(options.argument_zero) || std::any_of(args.begin(), args.end(), holds_nul))
    return SpawnFailure{EINVAL};
  SpawnState state;
  if (int rc = posix_spawn_file_actions_init(&state.actions); rc != 0) return SpawnFailure{rc};
  state.actions_ready = true;
  if (int rc = posix_spawnattr_init(&state.attributes); rc != 0) return SpawnFailure{rc};
  state.attributes_ready = true;
  if (options.setup) options.setup(&state.actions);
  // File actions run in the order they were added, so this must follow `setup`: closing first
  // would take away the descriptors its `dup2` actions copy from.
  posix_spawn_file_actions_addclosefrom_np(&state.actions, options.close_from);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so a caller that ignores SIGPIPE would otherwise
  // pass that on.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&state.attributes, &none);
  posix_spawnattr_setsigdefault(&state.attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session wins over a new group, as a session leader already leads its own process group.
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  else if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int rc = posix_spawnattr_setflags(&state.attributes, flags); rc != 0) return SpawnFailure{rc};
  if (flags & POSIX_SPAWN_SETPGROUP) {
    // Zero makes the child's own pid the group id, which lets a caller signal the group with
    // `kill(-pid, ...)`.
    if (int rc = posix_spawnattr_setpgroup(&state.attributes, 0); rc != 0) return SpawnFailure{rc};
  }

  std::vector<std::string> env_strings = env::child_environment(options.environment);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  // These pointers refer into `env_strings`, which must stay alive and unchanged until
  // `posix_spawn` returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // Argument zero is the name as given, not the resolved path: `tool` found in `/usr/bin` still
  // sees `tool`.
  argv.push_back(const_cast<char*>(options.argument_zero.empty() ? program.c_str() : options.argument_zero.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::string resolved = program;
  if (options.search_path && program.find('/') == std::string::npos) {
    auto found = paths::find_on_search_path(program);
    // Found nowhere: never a file of that name in the working directory.
    if (!found) return SpawnFailure{ENOENT};
    resolved = std::move(*found);
  }
  pid_t pid = -1;
  // `posix_spawn` returns the error number itself, so `errno` is not consulted.
  if (int rc = ::posix_spawn(&pid, resolved.c_str(), &state.actions, &state.attributes, argv.data(), envp.data());
      rc != 0)
    return SpawnFailure{rc};
  return pid;
}

error::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(posix_spawn_file_actions_t*)>& setup) {
  // The other options keep their defaults: no path search, and descriptors from 3 up closed.
  auto pid = spawn(program, args, SpawnOptions{.setup = setup});
  if (!pid.ok()) return error::system_error(pid.error().code);
  return *pid;
}

}  // namespace kelmora::process
