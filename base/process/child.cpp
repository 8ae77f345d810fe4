#include "process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "fd/unique_fd.hpp"
#include "process/spawn.hpp"

namespace kelmora::process {

bool zombie(long pid) {
  // One read into a buffer larger than any stat line: device hosts ask this on every request,
  // and a stream costs more to set up than the read itself.
  fd::UniqueFd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return false;
  char buffer[4096];
  ssize_t n;
  do {
    n = ::read(stat.get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view line(buffer, static_cast<std::size_t>(n));
  line = line.substr(0, line.find('\n'));
  // The state follows the command name, whose parentheses may hold anything.
  auto close = line.rfind(')');
  return close != std::string_view::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool running(long pid) {
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return !zombie(pid);
}

error::Result<Child> Child::spawn_quiet(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn(program, args, [](posix_spawn_file_actions_t* actions) {
    for (int fd : {0, 1, 2})
      posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  });
  if (!pid.ok()) return std::move(pid).error();
  return Child(*pid);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    kill();
    wait();
  }
}

void Child::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kelmora::process
