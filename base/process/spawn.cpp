#include "process/spawn.hpp"

#include "env/settings.hpp"

namespace kelmora::process {

error::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                           const std::function<void(posix_spawn_file_actions_t*)>& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  setup(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> env_strings = env::child_environment();
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return error::system_error(rc);
  return pid;
}

}  // namespace kelmora::process
