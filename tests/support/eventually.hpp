#pragma once

#include <chrono>
#include <thread>

namespace kelmora::testing {

//! Polls `done` every 5 ms until it holds or `limit` has passed; true when it held (it is asked
//! once more at the limit).
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kelmora::testing
