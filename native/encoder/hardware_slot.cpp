/*
 * Keeps one process-wide claim as a mutex-guarded count of 0 or 1; claiming never waits for a
 * holder to let go.
 */
#include "native/encoder/hardware_slot.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelmora::native::encoder {
namespace {

std::mutex slot_mutex;
std::condition_variable slot_freed;
std::uint8_t active_auto_hardware_encoders = 0;  // 0 or 1

}  // namespace

bool AutoHardwareSlot::try_acquire() {
  std::lock_guard lock(slot_mutex);
  if (active_auto_hardware_encoders != 0) return false;
  active_auto_hardware_encoders = 1;
  return true;
}

void AutoHardwareSlot::release() {
  {
    std::lock_guard lock(slot_mutex);
    // A release when the slot is already free changes nothing, so the count cannot wrap below 0.
    if (active_auto_hardware_encoders == 1) active_auto_hardware_encoders = 0;
  }
  slot_freed.notify_all();
}

bool AutoHardwareSlot::in_use() {
  std::lock_guard lock(slot_mutex);
  return active_auto_hardware_encoders != 0;
}

bool AutoHardwareSlot::wait_until_free(std::chrono::milliseconds limit) {
  std::unique_lock lock(slot_mutex);
  // The predicate is tested before sleeping, so a free slot returns true at once.
  return slot_freed.wait_for(lock, limit, [] { return active_auto_hardware_encoders == 0; });
}

}  // namespace kelmora::native::encoder
