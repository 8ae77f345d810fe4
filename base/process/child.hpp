#pragma once
// A child process owned by one value: killed and reaped when the owner stops it.
#include <string>
#include <sys/types.h>
#include <vector>

#include "error/result.hpp"

namespace kelmora::process {

//! Whether process `pid` runs (an exited process awaiting its reaper does not).
bool running(long pid);

//! Whether process `pid` has exited and waits for its parent to reap it (its state in
//! `/proc/<pid>/stat` is Z); false when it cannot be read.
bool zombie(long pid);

class Child {
 public:
  //! Starts `program` (a path) with standard input, output and error on /dev/null and the
  //! environment of the settings store.
  static error::Result<Child> spawn_quiet(const std::string& program, const std::vector<std::string>& args);

  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  //! Kills and reaps a child that is still owned.
  ~Child();

  pid_t pid() const { return pid_; }
  //! SIGKILL; a child that has already exited is not an error.
  void kill();
  //! Waits for the child to exit; returns its status (128 + signal for a signal).
  int wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace kelmora::process
