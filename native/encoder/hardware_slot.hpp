#pragma once
// The process-wide auto hardware slot: at most one auto-mode encoder at a time runs in active
// mode auto; the others run in active mode hardware until the slot is free.
#include <chrono>

namespace kelmora::native::encoder {

class AutoHardwareSlot {
 public:
  //! Takes the slot when it is free; false when another encoder holds it.
  static bool try_acquire();
  //! Frees the slot. Only its holder calls this.
  static void release();
  //! For diagnostics and tests: whether some encoder holds the slot now.
  static bool in_use();
  //! For tests: waits up to `limit` for the slot to be free; whether it is.
  static bool wait_until_free(std::chrono::milliseconds limit);
};

}  // namespace kelmora::native::encoder
