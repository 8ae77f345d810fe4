/*
 * Keeps one mutex-guarded set of fault switches for the process; setting replaces the whole set,
 * and reading returns a copy to use without the lock.
 */
#include "platform/media/compression_faults.hpp"

#include <mutex>

namespace kelmora::platform::media {
namespace {

std::mutex& faults_mutex() {
  static std::mutex mutex;
  return mutex;
}
CompressionFaults& faults_value() {
  static CompressionFaults faults;
  return faults;
}

}  // namespace

void set_compression_faults(const CompressionFaults& faults) {
  std::lock_guard lock(faults_mutex());
  faults_value() = faults;
}

CompressionFaults compression_faults() {
  std::lock_guard lock(faults_mutex());
  return faults_value();
}

}  // namespace kelmora::platform::media
