#include "native/encoder/hardware_slot.hpp"

#include <cstdint>
#include <mutex>

namespace kelmora::native::encoder {
namespace {

std::mutex slot_mutex;
std::uint8_t active_auto_hardware_encoders = 0;  // 0 or 1

}  // namespace

bool AutoHardwareSlot::try_acquire() {
  std::lock_guard lock(slot_mutex);
  if (active_auto_hardware_encoders != 0) return false;
  active_auto_hardware_encoders = 1;
  return true;
}

void AutoHardwareSlot::release() {
  std::lock_guard lock(slot_mutex);
  if (active_auto_hardware_encoders == 1) active_auto_hardware_encoders = 0;
}

bool AutoHardwareSlot::in_use() {
  std::lock_guard lock(slot_mutex);
  return active_auto_hardware_encoders != 0;
}

}  // namespace kelmora::native::encoder
