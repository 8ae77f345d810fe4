#pragma once
// The raw loopback endpoint (tests/e2e/devtools_peers/raw_endpoint.py) as a child of a test:
// started with its command-line options, its port read from the line it prints when ready,
// killed and reaped when the value goes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "process/spawn.hpp"

namespace kelmora::devtools::testing {

class RawEndpoint {
 public:
  //! `options` follow "--port 0" (a later "--port" wins), for example {"--route", "/json/list=not-found"}.
  explicit RawEndpoint(std::vector<std::string> options = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {KELMORA_RAW_ENDPOINT, "--port", "0"};
    args.insert(args.end(), options.begin(), options.end());
    auto pid = process::spawn(KELMORA_PYTHON, args, [&](posix_spawn_file_actions_t* actions) {
      posix_spawn_file_actions_adddup2(actions, out[1], 1);
    });
    ::close(out[1]);
    if (!pid.ok()) {
      ::close(out[0]);
      throw std::runtime_error("spawn raw endpoint");
    }
    pid_ = *pid;
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("raw endpoint did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~RawEndpoint() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  RawEndpoint(const RawEndpoint&) = delete;
  RawEndpoint& operator=(const RawEndpoint&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kelmora::devtools::testing
