/*
 * Holds the one process-wide fault set behind a mutex. Readers copy it out under the lock, so a
 * later set_faults leaves their copy alone, and ScopedFaults saves, replaces and finally restores
 * it.
 */
#include "platform/coresim/faults.hpp"

#include <mutex>

namespace kelmora::platform::coresim {
namespace {

std::mutex& faults_mutex() {
  static std::mutex mutex;
  return mutex;
}

FaultSet& current() {
  static FaultSet set;
  return set;
}

}  // namespace

FaultSet faults() {
  std::lock_guard lock(faults_mutex());
  return current();
}

void set_faults(FaultSet set) {
  std::lock_guard lock(faults_mutex());
  current() = std::move(set);
}

ScopedFaults::ScopedFaults(FaultSet set) : saved_(faults()) { set_faults(std::move(set)); }
ScopedFaults::~ScopedFaults() { set_faults(std::move(saved_)); }

}  // namespace kelmora::platform::coresim
