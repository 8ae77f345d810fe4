#pragma once
// A once-only guard: the first `call` runs its function, concurrent callers wait for it to
// finish, later calls do nothing.
#include <mutex>
#include <utility>

namespace kelmora::platform::dispatch {

class Once {
 public:
  template <class F>
  void call(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

}  // namespace kelmora::platform::dispatch
