/*
 * Keeps a table of marked simulators under one mutex and answers their snapshots from it. Marking
 * stores a failure together with a probe; answer hands that failure back and, when a probe is due,
 * runs it. The probe's reply comes back through answered, which drops the entry as markAnswering
 * does.
 */
#include "native/accessibility/silent_devices.hpp"

#include "native/accessibility/ax_debug_log.hpp"
#include "native/accessibility/translation_dispatcher.hpp"

namespace kelmora::native::accessibility {

ZRPAXSilentDevices& ZRPAXSilentDevices::shared() {
  static auto* devices = new ZRPAXSilentDevices();  // never destroyed: probes may answer at exit
  return *devices;
}

std::optional<NativeError> ZRPAXSilentDevices::answer(const std::string& udid) {
  Probe probe;
  std::uint64_t generation = 0;
  std::optional<NativeError> error;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(udid);
    if (it == entries_.end()) return std::nullopt;
    auto& entry = it->second;
    error = entry.error;
    const auto now = Clock::now();
    if (!entry.probe_sent || now - *entry.probe_sent >= kTranslationWaitBound) {
      entry.probe_sent = now;
      probe = entry.probe;
      generation = entry.generation;
    }
  }
  // Runs after the lock is released: a probe that called back at once would enter answered and
  // lock the same non-recursive mutex.
  if (probe) {
    ZRPAXDebugLog("probing silent simulator {}", udid);
    probe([this, udid, generation] { answered(udid, generation); });
  }
  return error;
}

void ZRPAXSilentDevices::markSilent(const std::string& udid, NativeError error, Probe probe) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(udid, Entry{std::move(error), std::move(probe), ++generations_, std::nullopt});
}

void ZRPAXSilentDevices::markAnswering(const std::string& udid) {
  std::lock_guard lock(mutex_);
  entries_.erase(udid);
}

void ZRPAXSilentDevices::answered(const std::string& udid, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A late reply to a probe of generation 1 finds generation 2 here and leaves the newer mark
  // standing.
  if (auto it = entries_.find(udid); it != entries_.end() && it->second.generation == generation) {
    entries_.erase(it);
    ZRPAXDebugLog("silent simulator {} answered again", udid);
  }
}

}  // namespace kelmora::native::accessibility
